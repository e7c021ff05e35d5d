# 32-bit x86 (Debian i386), built by the host's compilers with -m32
# (g++-multilib) and run natively:
#   .ci/arch i386
set(CMAKE_SYSTEM_PROCESSOR i686)
set(GZPRESS_TRIPLET i386-linux-gnu)
set(GZPRESS_ARCH i386)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux.cmake)
