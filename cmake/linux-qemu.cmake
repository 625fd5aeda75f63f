# Cross-builds for Linux on another processor with Debian's cross compiler,
# and runs what it built, tests included, under qemu-user. The preset names
# the processor in ZAZOVED_PROCESSOR: aarch64, s390x or arm (32-bit ARM,
# hard-float).
if(NOT ZAZOVED_PROCESSOR)
  message(FATAL_ERROR
    "set ZAZOVED_PROCESSOR, as the arm64, s390x and armhf presets do")
endif()
# The projects that try_compile makes read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZAZOVED_PROCESSOR)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZAZOVED_PROCESSOR})
set(triplet ${ZAZOVED_PROCESSOR}-linux-gnu)
# Debian names the hard-float 32-bit ARM toolchain after its ABI.
if(ZAZOVED_PROCESSOR STREQUAL "arm")
  set(triplet arm-linux-gnueabihf)
endif()
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# -L points qemu at the target's loader and libraries, where Debian's cross
# packages install them.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${ZAZOVED_PROCESSOR} -L /usr/${triplet})
