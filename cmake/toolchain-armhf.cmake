# Cross build for 32-bit ARM (hard float) with Debian's cross toolchain and
# the armhf multiarch -dev packages. Test programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CROSS_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
