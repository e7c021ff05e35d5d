# IBM Z (Debian s390x), big-endian and 64-bit: cross-compiled with
# g++-s390x-linux-gnu, tested under qemu-user-static:
#   .ci/arch s390x
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(GZPRESS_TRIPLET s390x-linux-gnu)
set(GZPRESS_ARCH s390x)
set(GZPRESS_QEMU s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux.cmake)
