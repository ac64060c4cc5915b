# Cross-builds for macOS on Apple's processors (arm64), with zig.
set(Z80DB_ZIG_TARGET aarch64)
set(Z80DB_ZIG_PROCESSOR arm64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
