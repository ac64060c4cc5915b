# Cross-builds for IBM Z (s390x) Linux, a big-endian processor, with Debian's
# g++-s390x-linux-gnu; the programs and tests run under qemu-s390x (Debian's
# qemu-user), which finds the target's C and C++ libraries under
# /usr/s390x-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages also outside the target's root: the library test installs this project
# into a folder of its own and finds it there.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
find_program(Z80DB_QEMU qemu-s390x REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${Z80DB_QEMU} -L /usr/s390x-linux-gnu)
