# What `cmake --install` puts where, and the packages CPack makes of it:
#   cpack -G DEB  (Linux)    z80db and libz80db-dev, for Debian and its derivatives
#   cpack -G ZIP  (Windows)  z80db-<version>-win64.zip, the program with its documents
# and, of a build with Z80DB_STATIC_LIBC, for any Linux:
#   cpack -G TGZ             z80db-<version>-linux-<processor>.tar.gz, the program
#                            with its manual page, README, documents, licence and
#                            install hint
#   cpack -G RPM             z80db-<version>-1.<processor>.rpm, the program and its
#                            documents, for Fedora, RHEL and openSUSE
#
# Components: program, manual, doc (the README and the documents of docs/ it
# links to), licence, development (header, library, CMake and pkg-config files).
# The zip for Windows has a short README of its own instead (packaging/windows). The Debian packages carry their own
# copyright and changelog files (components debian-program and debian-library,
# left out of a plain install) instead of the licence.

set(Z80DB_AUTHORS "The z80db authors")
set(Z80DB_CONTACT "${Z80DB_AUTHORS} <z80db@example.invalid>")
# The copyright line of the licence, for the Windows version resource.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE Z80DB_COPYRIGHT REGEX "^Copyright" LIMIT_COUNT 1)

if(WIN32)
  # One folder: the program beside its documents, named so that Windows opens them.
  set(Z80DB_BINDIR .)
  set(Z80DB_DOCDIR .)
  set(Z80DB_README_NAME README.txt)
  set(Z80DB_LICENCE_NAME LICENSE.txt)
else()
  set(Z80DB_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(Z80DB_DOCDIR ${CMAKE_INSTALL_DOCDIR})
  set(Z80DB_README_NAME README.md)
  set(Z80DB_LICENCE_NAME LICENSE)
endif()

# --- The program, with a version resource and a manifest on Windows.
if(WIN32)
  string(REPLACE "." "," Z80DB_VERSION_COMMAS "${PROJECT_VERSION}.0")
  set(Z80DB_VERSION_QUAD "${PROJECT_VERSION}.0")
  set(Z80DB_MANIFEST ${PROJECT_BINARY_DIR}/z80db.exe.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/z80db.exe.manifest.in
                 ${Z80DB_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/z80db.rc.in
                 ${PROJECT_BINARY_DIR}/z80db.rc @ONLY)
  enable_language(RC)
  target_sources(z80db PRIVATE ${PROJECT_BINARY_DIR}/z80db.rc)
  set_property(SOURCE ${PROJECT_BINARY_DIR}/z80db.rc APPEND PROPERTY OBJECT_DEPENDS
               ${Z80DB_MANIFEST})
endif()
install(TARGETS z80db RUNTIME DESTINATION ${Z80DB_BINDIR} COMPONENT program)

# --- The manual page, compressed, on Linux; the zip for Windows has a manual of
# its own, and every text file in it has CR LF line ends and reads right in
# Notepad (cmake/WindowsText.cmake).
if(WIN32)
  set(windows_texts packaging/windows/README.txt README.txt doc LICENSE LICENSE.txt licence
      docs/z80db-windows.txt z80db.txt manual)
  set(windows_text_files)
  while(windows_texts)
    list(POP_FRONT windows_texts source name component)
    add_custom_command(
      OUTPUT windows/${name}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/${source} -DOUTPUT=windows/${name}
              -P ${PROJECT_SOURCE_DIR}/cmake/WindowsText.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/${source} ${PROJECT_SOURCE_DIR}/cmake/WindowsText.cmake
      COMMENT "Making ${name} for Windows"
      VERBATIM)
    list(APPEND windows_text_files windows/${name})
    install(FILES ${PROJECT_BINARY_DIR}/windows/${name} DESTINATION ${Z80DB_DOCDIR}
            COMPONENT ${component})
  endwhile()
  add_custom_target(windows_texts ALL DEPENDS ${windows_text_files})
else()
  find_program(GZIP_EXECUTABLE gzip)
  if(GZIP_EXECUTABLE)
    # -n leaves out the name and time, so that the package is reproducible.
    add_custom_command(
      OUTPUT z80db.1.gz
      COMMAND ${GZIP_EXECUTABLE} -9n -c ${PROJECT_SOURCE_DIR}/docs/z80db.1 >z80db.1.gz
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/z80db.1
      COMMENT "Compressing the manual page")
    add_custom_target(manual ALL DEPENDS z80db.1.gz)
    install(FILES ${PROJECT_BINARY_DIR}/z80db.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT manual)
  else()
    install(FILES docs/z80db.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)
  endif()
  install(FILES README.md DESTINATION ${Z80DB_DOCDIR} RENAME ${Z80DB_README_NAME} COMPONENT doc)
  # The documents the README links to, where its links lead (docs/ beside it).
  install(DIRECTORY docs/ DESTINATION ${Z80DB_DOCDIR}/docs COMPONENT doc
          FILES_MATCHING PATTERN "*.md")
  install(FILES LICENSE DESTINATION ${Z80DB_DOCDIR} RENAME ${Z80DB_LICENCE_NAME} COMPONENT licence)
endif()

# --- The library: header, static library, CMake package and pkg-config file.
include(CMakePackageConfigHelpers)
install(TARGETS z80db_core EXPORT z80dbTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES src/z80db/listing.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/z80db
        COMPONENT development)
install(EXPORT z80dbTargets NAMESPACE z80db:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/z80db
        COMPONENT development)
configure_package_config_file(cmake/z80dbConfig.cmake.in
  ${PROJECT_BINARY_DIR}/z80dbConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/z80db)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/z80dbConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/z80dbConfig.cmake
              ${PROJECT_BINARY_DIR}/z80dbConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/z80db COMPONENT development)
# The pkg-config file names the prefix the library is installed in, known only
# when installing (cmake --install --prefix, or /usr in the Debian package):
# filled in at configure time but for the prefix, then at install time.
set(Z80DB_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file(packaging/z80db.pc.in ${PROJECT_BINARY_DIR}/z80db.pc.in @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/z80db.pc.in\" \"${PROJECT_BINARY_DIR}/pkgconfig/z80db.pc\" @ONLY)"
        COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/z80db.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# --- Files only the Debian packages carry: the copyright in Debian's
# machine-readable form, made from the licence, and the changelog.
if(NOT WIN32)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  string(REGEX REPLACE "^.*Copyright \\(c\\) ([^\n]*)\n\n" "" licence_terms "${licence}")
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${licence}")
  set(holders "${CMAKE_MATCH_1}")
  string(STRIP "${licence_terms}" licence_terms)
  string(REGEX REPLACE "\n\n" "\n.\n" licence_terms "${licence_terms}")
  string(REGEX REPLACE "\n" "\n " licence_terms "${licence_terms}")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Upstream-Contact: ${Z80DB_CONTACT}

Files: *
Copyright: ${holders}
License: Expat
 ${licence_terms}
")

  # The changelog's latest entry must be this version.
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog latest LIMIT_COUNT 1)
  if(NOT latest MATCHES "^z80db \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog: the latest entry is not for version "
                        "${PROJECT_VERSION}: ${latest}")
  endif()
  add_custom_command(
    OUTPUT debian/changelog.gz
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog >debian/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
    COMMENT "Compressing the Debian changelog")
  add_custom_target(debian_changelog ALL DEPENDS debian/changelog.gz)

  foreach(package IN ITEMS z80db libz80db-dev)
    if(package STREQUAL "z80db")
      set(component debian-program)
    else()
      set(component debian-library)
    endif()
    install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/z80db.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME z80db
          COMPONENT debian-program EXCLUDE_FROM_ALL)
endif()

# --- What only the static downloads carry (Z80DB_STATIC_LIBC): the README, its
# documents and the licence at the top of the archive's folder, beside one line
# saying how to install what is in it, as root (a container may have no sudo and
# no /usr/local); the RPM's licence, where Fedora and openSUSE keep licences.
# Their processor, by the name users know it by.
if(Z80DB_STATIC_LIBC AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(Z80DB_LINUX_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  if(Z80DB_LINUX_ARCH MATCHES "^(amd64|AMD64)$")
    set(Z80DB_LINUX_ARCH x86_64)
  elseif(Z80DB_LINUX_ARCH MATCHES "^(arm64|ARM64)$")
    set(Z80DB_LINUX_ARCH aarch64)
  elseif(Z80DB_LINUX_ARCH MATCHES "^armv7")
    set(Z80DB_LINUX_ARCH armv7)
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/archive/INSTALL
       "Install, from this folder, as root: mkdir -p /usr/local && cp -R bin share /usr/local/ (not root: put sudo before mkdir and cp); or run bin/z80db from here: it needs no other file.\n")
  install(FILES README.md LICENSE ${PROJECT_BINARY_DIR}/archive/INSTALL DESTINATION .
          COMPONENT archive EXCLUDE_FROM_ALL)
  install(DIRECTORY docs/ DESTINATION docs COMPONENT archive EXCLUDE_FROM_ALL
          FILES_MATCHING PATTERN "*.md")
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/${PROJECT_NAME}
          COMPONENT rpm-licence EXCLUDE_FROM_ALL)
endif()

# --- The packages.
set(CPACK_PACKAGE_NAME z80db)
set(CPACK_PACKAGE_VENDOR "${Z80DB_AUTHORS}")
set(CPACK_PACKAGE_CONTACT "${Z80DB_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Staged files take the time of SOURCE_DATE_EPOCH when it is set.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageTimes.cmake)
# What differs between the generators is chosen when CPack runs.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackOptions.cmake)

# Debian: one package for the program, one for the library, as Debian splits them.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE z80db)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME z80db)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SHLIBDEPS ON)
set(Z80DB_PACKAGE_DESCRIPTION "z80db writes the bytes of any file as Z80 assembler source: a comment naming
the input, then db lines of eight hexadecimal bytes, ready to be included with
an assembler such as pasmo. It is meant for makefiles and shell scripts that
keep graphics, music or level data beside the sources of a Z80 program.")
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "convert binary files to Z80 assembler db lines
${Z80DB_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libz80db-dev)
# Multi-Arch: same, since its files are the same for every architecture but
# those in the multiarch library folder: the packages of several architectures
# install together, for cross-building. CPack of CMake 3.25 has no setting for
# this field, so it goes on a line of its own after the section's.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION "libdevel\nMulti-Arch: same")
# A cross build's packages are for its target, by Debian's name for it (arm64
# for aarch64-linux-gnu). The program's dependencies are then read from the
# program itself when CPack runs (see CPackOptions.cmake.in).
set(Z80DB_DEB_CROSS OFF)
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  find_program(DPKG_ARCHITECTURE_EXECUTABLE dpkg-architecture)
  if(DPKG_ARCHITECTURE_EXECUTABLE)
    execute_process(
      COMMAND ${DPKG_ARCHITECTURE_EXECUTABLE} -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
      OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
    set(Z80DB_DEB_CROSS ON)
  endif()
endif()
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "C++ library formatting bytes as Z80 assembler db lines
The formatting core of z80db as a static C++20 library, for programs that write
listings of their own data as Z80 assembler source: db lines of eight
hexadecimal bytes. This package holds the header, the static library, a CMake
package (find_package(z80db)) and a pkg-config file (z80db.pc).")

configure_file(${PROJECT_SOURCE_DIR}/packaging/CPackOptions.cmake.in
               ${PROJECT_BINARY_DIR}/CPackOptions.cmake @ONLY)
include(CPack)
cpack_add_component_group(program)
cpack_add_component_group(library)
cpack_add_component(program GROUP program)
cpack_add_component(manual GROUP program)
cpack_add_component(doc GROUP program)
cpack_add_component(licence GROUP program)
cpack_add_component(debian-program GROUP program)
cpack_add_component(development GROUP library)
cpack_add_component(debian-library GROUP library)
