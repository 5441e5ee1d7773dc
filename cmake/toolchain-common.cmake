# Shared part of the cross toolchain files; CROSS_TRIPLET names the target.
set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)

# Debian multiarch: target headers and libraries live under the host's /usr
# in triplet directories; the cross toolchain's own runtime under /usr/<triplet>.
set(CMAKE_LIBRARY_ARCHITECTURE ${CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Target programs (unit tests, test discovery) run under qemu-user with the
# target's multiarch loader and libraries (libc6 and libstdc++6 of the
# target architecture). Not the cross toolchain's copies under
# /usr/<triplet>: their loader and the multiarch libc.so.6 that the loader
# cache names may come from different glibc builds, and then every new
# thread crashes.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  set(CROSS_QEMU qemu-arm)
else()
  set(CROSS_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_QEMU})
