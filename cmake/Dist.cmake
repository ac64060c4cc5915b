# Every download, from one command: cmake --workflow --preset dist
#
# Each download is made by a build of its own, configured from one of the
# configure presets in build/dist/<part>, then packaged; the files land in dist/
# (emptied first), with SHA256SUMS over them. Two runs of the same commit give
# the same bytes, wherever the source is and whenever, whoever runs them:
# SOURCE_DATE_EPOCH is the time of the last commit (unless set already), paths
# of the build machine are mapped away from the compiler's output, and the
# archives hold their files in a fixed order with fixed times and owners.
#
#   z80db_dist_part(<part> PRESET <configure preset> [OPTIONS <-Dvar=value>...]
#                   [PACKAGE <CPack generator>...] [FILES <file in the build folder>...])
#
# PACKAGE DEB puts the Debian packages that CPack makes of the build into dist/,
# PACKAGE ZIP its zip, TGZ its tar archive, RPM its RPM; FILES copies those
# files of the build folder as they are.

set(Z80DB_DIST_DIR ${PROJECT_SOURCE_DIR}/dist CACHE PATH "Where the downloads are put")

# Each part is configured from a preset of CMakePresets.json, whose version
# CMake reads from 3.25 on; the rest of the project builds with 3.22.
if(CMAKE_VERSION VERSION_LESS 3.25)
  message(FATAL_ERROR "The downloads are made from the presets, which need CMake 3.25 or later")
endif()

# The tools the parts need, named now rather than after minutes of building.
set(missing)
foreach(tool_package IN ITEMS dpkg-shlibdeps:dpkg-dev groff:groff-base rpmbuild:rpm
        aarch64-linux-gnu-g++:g++-aarch64-linux-gnu qemu-aarch64:qemu-user
        arm-linux-gnueabihf-g++:g++-arm-linux-gnueabihf qemu-arm:qemu-user
        riscv64-linux-gnu-g++:g++-riscv64-linux-gnu qemu-riscv64:qemu-user
        x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64 emcc:emscripten)
  string(REPLACE ":" ";" tool_package ${tool_package})
  list(GET tool_package 0 tool)
  list(GET tool_package 1 package)
  find_program(Z80DB_DIST_${tool} ${tool})
  if(NOT Z80DB_DIST_${tool})
    list(APPEND missing ${package})
  endif()
endforeach()
list(REMOVE_DUPLICATES missing)
if(missing)
  list(JOIN missing " " missing)
  message(FATAL_ERROR "The downloads need tools that are missing: sudo apt-get install ${missing}")
endif()

add_custom_target(dist_empty
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${Z80DB_DIST_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${Z80DB_DIST_DIR}
  VERBATIM)
add_custom_target(dist ALL
  COMMAND ${CMAKE_COMMAND} -DDIST=${Z80DB_DIST_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/DistSums.cmake
  WORKING_DIRECTORY ${Z80DB_DIST_DIR}
  COMMENT "Writing dist/SHA256SUMS"
  VERBATIM)

function(z80db_dist_part part)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PRESET" "OPTIONS;PACKAGE;FILES")
  set(binary ${PROJECT_BINARY_DIR}/${part})
  list(JOIN arg_PACKAGE "," packages)
  # The build machine's folders are mapped to fixed names in what the
  # compiler writes (file names in debugging data, __FILE__).
  set(prefix_map "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${binary}=build")
  # The steps run one at a time, each showing its progress as it goes.
  add_custom_target(dist_${part}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DBINARY=${binary}
            -DPRESET=${arg_PRESET} "-DOPTIONS=${arg_OPTIONS}" "-DCXX_FLAGS=${prefix_map}"
            -DPACKAGE=${packages} "-DFILES=${arg_FILES}" -DDIST=${Z80DB_DIST_DIR}
            -DNAME=${PROJECT_NAME} -DVERSION=${PROJECT_VERSION}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/DistPart.cmake
    USES_TERMINAL
    VERBATIM)
  add_dependencies(dist_${part} dist_empty)
  add_dependencies(dist dist_${part})
endfunction()

# The program and the library for Debian on 64-bit PCs, and, cross-built, on
# 64-bit ARM, 32-bit ARM (Raspberry Pi 2 and later) and 64-bit RISC-V; the
# program for Windows.
z80db_dist_part(amd64 PRESET release PACKAGE DEB)
z80db_dist_part(arm64 PRESET aarch64-cross OPTIONS -DBUILD_TESTING=OFF PACKAGE DEB)
z80db_dist_part(armhf PRESET armhf-cross OPTIONS -DBUILD_TESTING=OFF PACKAGE DEB)
z80db_dist_part(riscv64 PRESET riscv64-cross OPTIONS -DBUILD_TESTING=OFF PACKAGE DEB)
# The program with the C library linked in, for any Linux of each processor:
# a tar archive each, and an RPM for the two that Fedora, RHEL and openSUSE
# are released for.
z80db_dist_part(linux-x86_64 PRESET release OPTIONS -DZ80DB_STATIC_LIBC=ON PACKAGE TGZ RPM)
z80db_dist_part(linux-aarch64 PRESET aarch64-cross
                OPTIONS -DBUILD_TESTING=OFF -DZ80DB_STATIC_LIBC=ON PACKAGE TGZ RPM)
z80db_dist_part(linux-armv7 PRESET armhf-cross
                OPTIONS -DBUILD_TESTING=OFF -DZ80DB_STATIC_LIBC=ON PACKAGE TGZ)
z80db_dist_part(linux-riscv64 PRESET riscv64-cross
                OPTIONS -DBUILD_TESTING=OFF -DZ80DB_STATIC_LIBC=ON PACKAGE TGZ)
z80db_dist_part(win64 PRESET windows-cross OPTIONS -DBUILD_TESTING=OFF PACKAGE ZIP)
# The page for browsers, one HTML file that needs nothing beside it.
z80db_dist_part(web PRESET web OPTIONS -DBUILD_TESTING=OFF FILES z80db.html)
# No macOS program: the macos-*-cross presets build one for each Mac processor,
# and CI checks what it can of them, but none has been run on a Mac, and a
# program nobody has run is not a download.
