# Where an installed tree keeps its parts (GNUInstallDirs; with the prefix
# /usr on Debian the library folder is the multiarch one). Relative paths are
# under CMAKE_INSTALL_PREFIX. The installed commands find their library and
# the plug-in relative to their own folder, so a tree stays relocatable.
# GNUInstallDirs picks Debian's multiarch folder only for native builds.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version
   AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$" AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)

# Empty cache values take defaults under the library folder, which follow
# CMAKE_INSTALL_LIBDIR when the prefix changes.
set(FENTRA_PLUGIN_INSTALL_DIR "" CACHE STRING
  "Plug-in folder of the host, where libfentra_m4.so is installed (default: <libdir>/fentra/plugins)")
set(FENTRA_PRIVATE_LIB_DIR "" CACHE STRING
  "Private library folder of the gateway commands, for libsmd_host.so (default: <libdir>/fentra-gateway)")
if(NOT FENTRA_PLUGIN_INSTALL_DIR)
  set(FENTRA_PLUGIN_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/fentra/plugins")
endif()
if(NOT FENTRA_PRIVATE_LIB_DIR)
  set(FENTRA_PRIVATE_LIB_DIR "${CMAKE_INSTALL_LIBDIR}/fentra-gateway")
endif()
# The service's folders; the unit and the maintainer scripts name them too.
set(FENTRA_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/fentra-gateway")
set(FENTRA_STATE_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/fentra-gateway")
set(FENTRA_LOG_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/fentra-gateway")

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(systemd_unit_dir systemd systemdsystemunitdir)
endif()
if(NOT systemd_unit_dir)
  set(systemd_unit_dir /lib/systemd/system)
endif()
set(FENTRA_SYSTEMD_UNIT_DIR "${systemd_unit_dir}" CACHE PATH "Folder of systemd's system units")

# FULL_VAR: the absolute form of a folder given relative to the prefix.
function(fentra_full_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

fentra_full_path(FENTRA_FULL_PLUGIN_INSTALL_DIR "${FENTRA_PLUGIN_INSTALL_DIR}")
fentra_full_path(FENTRA_FULL_PRIVATE_LIB_DIR "${FENTRA_PRIVATE_LIB_DIR}")
