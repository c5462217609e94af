# CMake toolchain file of the aarch64 standalone build (scripts/standalone.sh
# --arch aarch64): Debian's cross compiler (g++-aarch64-linux-gnu) and the
# arm64 static archives of OpenSSL, zlib and c-ares that Debian's multiarch
# packages put beside the host's (libssl-dev:arm64, zlib1g-dev:arm64,
# libc-ares-dev:arm64; scripts/setup.sh cross installs them all).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DTM_STANDALONE=ON ...
# The program it builds runs under qemu-aarch64-static on an x86_64 machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch: the archives are in /usr/lib/aarch64-linux-gnu, the headers that
# differ by architecture (OpenSSL's opensslconf.h and configuration.h) in
# /usr/include/aarch64-linux-gnu, the rest in /usr/include for both; the
# cross compiler searches those two include directories itself. Nothing of the
# host's own architecture is looked in: its directory is not searched.
# The C library and the C++ runtime linked in are Debian's arm64 packages too
# (libc6-dev:arm64, libstdc++-12-dev:arm64), which take the archive's fixes as
# they come, and not the cross compiler's own copies (libc6-dev-arm64-cross,
# libstdc++-12-dev-arm64-cross), which are built once per toolchain and lag
# behind: the driver looks for start files and archives in their folders
# first. packaging/embedded.cmake asks the driver with the same options.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(TM_RUNTIME_FLAGS "-B/usr/lib/gcc/aarch64-linux-gnu/12/ -B/usr/lib/aarch64-linux-gnu/ -L/usr/lib/gcc/aarch64-linux-gnu/12 -L/usr/lib/aarch64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${TM_RUNTIME_FLAGS}")
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu)
# Programs (cpack, gzip, readelf) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The program is run by qemu when a build step or test needs to (none of the
# standalone build's steps does).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
