# 64-bit ARM (Debian arm64): cross-compiled with g++-aarch64-linux-gnu,
# tested under qemu-user-static:
#   .ci/arch arm64
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(GZPRESS_TRIPLET aarch64-linux-gnu)
set(GZPRESS_ARCH arm64)
set(GZPRESS_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux.cmake)
