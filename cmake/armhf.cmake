# Cross build for the gateway's 32-bit Arm target with Debian's toolchain and
# the armhf multiarch -dev packages; tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
# Everything links against one compiler's ABI, so GCC 7.1's note on the
# changed passing of some aggregates concerns no caller here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
