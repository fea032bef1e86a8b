# Cross build for the unit's own architecture, 32-bit ARM hard-float, with Debian's cross
# toolchain and the armhf libraries installed beside the host's (tools/setup.sh --arm):
#   cmake -S . -B build-armhf --toolchain cmake/armhf-toolchain.cmake
# Programs of the build (tests, discovery) run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

find_program(QEL_ARM_CXX arm-linux-gnueabihf-g++)
if(NOT QEL_ARM_CXX)
    message(FATAL_ERROR "arm-linux-gnueabihf-g++ not found: run tools/setup.sh --arm")
endif()
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER ${QEL_ARM_CXX})

# GCC notes that the passing of some aggregates changed in 7.1; nothing here crosses that
# boundary with an older compiler, and every other warning stays an error.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Target libraries live in the multiarch folders of the host (/usr/lib/arm-linux-gnueabihf);
# programs the build runs are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH /)

# The embedded interpreter: the host's python3 runs the build's scripts; FindPython takes the
# libpython the daemons link from the target's folder.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "")

# pkg_check_modules asks the target's pkg-config, so a daemon whose armhf -dev package is
# missing fails at configure time ("not found") instead of linking the host's library.
set(PKG_CONFIG_EXECUTABLE /usr/bin/arm-linux-gnueabihf-pkg-config CACHE FILEPATH "")

find_program(QEL_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(NOT QEL_QEMU_ARM)
    message(FATAL_ERROR "qemu-arm not found: run tools/setup.sh --arm")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEL_QEMU_ARM})
