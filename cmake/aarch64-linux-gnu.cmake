# Cross build for 64-bit ARM boards with Debian's crossbuild-essential-arm64 and the
# arm64 -dev packages installed through multiarch (scripts/setup --arm64). There is
# no sysroot: headers and libraries come from /usr/include and
# /usr/lib/aarch64-linux-gnu, found through the multiarch library architecture.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The arm64 pkg-config wrapper (pkgconf:arm64); the plain one hands out amd64 paths.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# Test discovery runs the arm64 test binaries at build time. qemu is given no -L:
# the loader comes from libc6:arm64 at its usual path, so loader and libc match.
find_program(QUILLMAR_QEMU_AARCH64 qemu-aarch64-static)
if(QUILLMAR_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLMAR_QEMU_AARCH64})
endif()

# The Debian architecture of the packages built here.
set(QUILLMAR_DEB_ARCH arm64 CACHE STRING "Debian architecture of the package")
