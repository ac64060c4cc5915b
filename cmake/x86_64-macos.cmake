# Cross-builds for macOS on Intel processors (x86_64), with zig.
set(Z80DB_ZIG_TARGET x86_64)
set(Z80DB_ZIG_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
