# Cross-builds for 32-bit ARM Linux with hardware floating point (Debian's
# armhf: ARMv7 and later) with Debian's g++-arm-linux-gnueabihf; the programs
# and tests run under qemu-arm (Debian's qemu-user), which finds the target's C
# and C++ libraries under /usr/arm-linux-gnueabihf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages also outside the target's root: the library test installs this project
# into a folder of its own and finds it there.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
find_program(Z80DB_QEMU qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${Z80DB_QEMU} -L /usr/arm-linux-gnueabihf)
