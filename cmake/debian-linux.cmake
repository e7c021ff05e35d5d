# The common part of the toolchain files for other Debian architectures
# (linux-i386.cmake, linux-s390x.cmake, linux-arm64.cmake), which set
# GZPRESS_TRIPLET (the GNU triplet), GZPRESS_ARCH (Debian's name) and, for
# a foreign CPU, GZPRESS_QEMU (qemu-user's name for it) before they come
# here. The target's zlib and GoogleTest are Debian's packages for that
# architecture, unpacked into build-sysroot/ARCH by .ci/arch rather than
# installed, so that they need not match the host's versions.
set(CMAKE_SYSTEM_NAME Linux)

get_filename_component(GZPRESS_SYSROOT
  "${CMAKE_CURRENT_LIST_DIR}/../build-sysroot/${GZPRESS_ARCH}" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH "${GZPRESS_SYSROOT}")
if(NOT GZPRESS_QEMU)
  list(APPEND CMAKE_FIND_ROOT_PATH /)  # the host's multilib libraries
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${GZPRESS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# zlib linked in: the unpacked package's shared library is not where the
# target's loader would look for it.
set(ZLIB_USE_STATIC_LIBS ON)

if(GZPRESS_QEMU)
  set(CMAKE_C_COMPILER ${GZPRESS_TRIPLET}-gcc)
  set(CMAKE_CXX_COMPILER ${GZPRESS_TRIPLET}-g++)
  # The tests run under user-mode emulation, with the cross toolchain's C
  # and C++ runtime as the target's root.
  set(CMAKE_CROSSCOMPILING_EMULATOR
      qemu-${GZPRESS_QEMU}-static -L /usr/${GZPRESS_TRIPLET})
endif()
