# Cross build for 64-bit SPARC (big-endian) with Debian's sparc64-linux-gnu
# toolchain. The program is linked statically so that qemu-sparc64 runs it
# without a SPARC sysroot; the tests run it through that emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR sparc64)

set(CMAKE_CXX_COMPILER sparc64-linux-gnu-g++)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

find_program(CMDPACK_QEMU NAMES qemu-sparc64 qemu-sparc64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMDPACK_QEMU})

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
