# Cross-builds for 64-bit RISC-V Linux (RV64GC) with Debian's
# g++-riscv64-linux-gnu; the programs and tests run under qemu-riscv64 (Debian's
# qemu-user), which finds the target's C and C++ libraries under
# /usr/riscv64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_CXX_COMPILER riscv64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/riscv64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages also outside the target's root: the library test installs this project
# into a folder of its own and finds it there.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
find_program(Z80DB_QEMU qemu-riscv64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${Z80DB_QEMU} -L /usr/riscv64-linux-gnu)
