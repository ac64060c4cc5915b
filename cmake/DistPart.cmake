# Makes one part of dist/ (see Dist.cmake): configures the source with a
# configure preset in a build folder of its own, builds it, packages it and
# copies what it made into dist/.
#   cmake -DSOURCE=... -DBINARY=... -DPRESET=... -DOPTIONS=... -DCXX_FLAGS=...
#         -DPACKAGE=<CPack generators, separated by commas> -DFILES=... -DDIST=...
#         -DNAME=... -DVERSION=...
#         -P DistPart.cmake

# Runs a command with the umask of a usual system, 022, whatever the caller's:
# the folders that CPack stages, and the members of a .deb, keep the
# permissions it gives them.
function(run)
  execute_process(COMMAND sh -c [[umask 022 && exec "$@"]] run ${ARGV} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# CPack counts the size of the folders as the file system gives it (4 KiB each
# on ext4, less on tmpfs) in a package's Installed-Size. This counts as
# dpkg-gencontrol does instead, each file in KiB rounded up and each folder as
# one, and builds the package again with dpkg-deb, which keeps the order of the
# files, their owners and SOURCE_DATE_EPOCH as CPack does.
function(installed_size_of_files deb)
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  run(dpkg-deb --raw-extract ${deb} ${tree})
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${tree} ${tree}/*)
  set(kib 1)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^DEBIAN(/|$)")
      continue()
    elseif(IS_SYMLINK ${tree}/${entry})
      file(READ_SYMLINK ${tree}/${entry} target)
      string(LENGTH "${target}" size)
      math(EXPR kib "${kib} + (${size} + 1023) / 1024")
    elseif(IS_DIRECTORY ${tree}/${entry})
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE ${tree}/${entry} size)
      math(EXPR kib "${kib} + (${size} + 1023) / 1024")
    endif()
  endforeach()
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  run(dpkg-deb --root-owner-group -Zgzip --build ${tree} ${deb})
  file(REMOVE_RECURSE ${tree})
endfunction()

# CPack's tar archives hold their files in the order the file system lists
# them, with the owners of the build. This makes the archive again with GNU tar:
# the files in name order, owned by root, with the time of SOURCE_DATE_EPOCH,
# and a gzip header without name or time.
function(normalise_tarball archive)
  set(tree ${archive}.tree)
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  run(tar -xzf ${archive} -C ${tree})
  run(sh -c [[cd "$2" && tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$1" \
                              --format=gnu -cf - -- * | gzip -9n >"$3"]]
      tar $ENV{SOURCE_DATE_EPOCH} ${tree} ${archive})
  file(REMOVE_RECURSE ${tree})
endfunction()

# Whatever records a time records this one: the last commit's, unless the
# caller set SOURCE_DATE_EPOCH. Times are shown in UTC, and text sorted bytewise.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${SOURCE} log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "No time for the downloads: this is not a git clone (${error}). "
                        "Set SOURCE_DATE_EPOCH to the release's time in seconds since 1970.")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
set(ENV{TZ} UTC)
set(ENV{LC_ALL} C)
message(STATUS "${PRESET}: SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH}")

run(${CMAKE_COMMAND} --preset ${PRESET} -B ${BINARY} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" ${OPTIONS}
    WORKING_DIRECTORY ${SOURCE})
run(${CMAKE_COMMAND} --build ${BINARY})

set(made)
string(REPLACE "," ";" PACKAGE "${PACKAGE}")
foreach(generator IN LISTS PACKAGE)
  set(packages ${BINARY}/dist-packages-${generator})
  file(REMOVE_RECURSE ${packages})
  run(${CMAKE_CPACK_COMMAND} -G ${generator} -B ${packages} WORKING_DIRECTORY ${BINARY})
  file(GLOB generated LIST_DIRECTORIES false ${packages}/*)
  if(generator STREQUAL "DEB")
    foreach(deb IN LISTS generated)
      installed_size_of_files(${deb})
    endforeach()
  elseif(generator STREQUAL "TGZ")
    foreach(archive IN LISTS generated)
      normalise_tarball(${archive})
    endforeach()
  endif()
  list(APPEND made ${generated})
endforeach()
foreach(file IN LISTS FILES)
  list(APPEND made ${BINARY}/${file})
endforeach()
if(NOT made)
  message(FATAL_ERROR "${PRESET}: nothing was made")
endif()
foreach(file IN LISTS made)
  cmake_path(GET file FILENAME name)
  file(COPY_FILE ${file} ${DIST}/${name})
  message(STATUS "${PRESET}: dist/${name}")
endforeach()
