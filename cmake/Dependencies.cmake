# Debian packages, found the same way natively and in the armhf cross build
# (the toolchain file sets CMAKE_LIBRARY_ARCHITECTURE).

find_path(JSONCPP_INCLUDE_DIR json/json.h PATH_SUFFIXES jsoncpp REQUIRED)
find_library(JSONCPP_LIBRARY jsoncpp REQUIRED)
add_library(deps::jsoncpp_headers INTERFACE IMPORTED)
set_target_properties(deps::jsoncpp_headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${JSONCPP_INCLUDE_DIR})
add_library(deps::jsoncpp INTERFACE IMPORTED)
set_target_properties(deps::jsoncpp PROPERTIES
  INTERFACE_LINK_LIBRARIES "deps::jsoncpp_headers;${JSONCPP_LIBRARY}")

# PropertyTree, date_time (the parts used are header-only) and lexical_cast.
find_path(BOOST_INCLUDE_DIR boost/property_tree/ptree.hpp REQUIRED)
add_library(deps::boost INTERFACE IMPORTED)
set_target_properties(deps::boost PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${BOOST_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS BOOST_DATE_TIME_NO_LIB)

find_package(Threads REQUIRED)
if(FENTRA_TESTS)
  find_package(GTest REQUIRED)
endif()

if(FENTRA_GATEWAY)
  find_path(MODBUS_INCLUDE_DIR modbus.h PATH_SUFFIXES modbus REQUIRED)
  find_library(MODBUS_LIBRARY modbus REQUIRED)
  add_library(deps::modbus INTERFACE IMPORTED)
  set_target_properties(deps::modbus PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${MODBUS_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES ${MODBUS_LIBRARY})

  find_path(SQLITE_INCLUDE_DIR sqlite3.h REQUIRED)
  find_library(SQLITE_LIBRARY sqlite3 REQUIRED)
  add_library(deps::sqlite INTERFACE IMPORTED)
  set_target_properties(deps::sqlite PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${SQLITE_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES ${SQLITE_LIBRARY})
endif()

if(FENTRA_GATEWAY)
  # CLI11: header-only command-line parser.
  find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
  add_library(deps::cli11 INTERFACE IMPORTED)
  set_target_properties(deps::cli11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${CLI11_INCLUDE_DIR})

  # libmosquitto: the MQTT client of the northbound link.
  find_path(MOSQUITTO_INCLUDE_DIR mosquitto.h REQUIRED)
  find_library(MOSQUITTO_LIBRARY mosquitto REQUIRED)
  add_library(deps::mosquitto INTERFACE IMPORTED)
  set_target_properties(deps::mosquitto PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${MOSQUITTO_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES ${MOSQUITTO_LIBRARY})

  # libcrypto (OpenSSL): --check reads the broker's CA, certificate and key
  # files as the TLS library will.
  find_path(OPENSSL_CRYPTO_INCLUDE_DIR openssl/pem.h REQUIRED)
  find_library(OPENSSL_CRYPTO_LIB crypto REQUIRED)
  add_library(deps::crypto INTERFACE IMPORTED)
  set_target_properties(deps::crypto PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${OPENSSL_CRYPTO_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES ${OPENSSL_CRYPTO_LIB})
  # OpenSSL: TLS of the status endpoint, through Boost.Asio. Found like the
  # others rather than by FindOpenSSL, whose pkg-config look-up would take
  # the build machine's libraries in the armhf build.
  find_path(SSL_INCLUDE_DIR openssl/ssl.h REQUIRED)
  find_library(SSL_LIBRARY ssl REQUIRED)
  find_library(CRYPTO_LIBRARY crypto REQUIRED)
  add_library(deps::openssl INTERFACE IMPORTED)
  set_target_properties(deps::openssl PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${SSL_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES "${SSL_LIBRARY};${CRYPTO_LIBRARY}")

  # libsystemd: readiness and watchdog notifications of the service.
  find_path(SYSTEMD_INCLUDE_DIR systemd/sd-daemon.h REQUIRED)
  find_library(SYSTEMD_LIBRARY systemd REQUIRED)
  add_library(deps::systemd INTERFACE IMPORTED)
  set_target_properties(deps::systemd PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${SYSTEMD_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES ${SYSTEMD_LIBRARY})
endif()
