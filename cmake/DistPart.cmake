# Makes one part of dist/ (see Dist.cmake): configures the source with a
# configure preset in a build folder of its own, builds it, packages it and
# copies what it made into dist/.
#   cmake -DSOURCE=... -DBINARY=... -DPRESET=... -DOPTIONS=... -DCXX_FLAGS=...
#         -DPACKAGE=DEB|ZIP|"" -DFILES=... -DDIST=... -DNAME=... -DVERSION=...
#         -P DistPart.cmake

# Runs a command with the umask of a usual system, 022, whatever the caller's:
# the folders that CPack stages, and the members of a .deb, keep the
# permissions it gives them.
function(run)
  execute_process(COMMAND sh -c [[umask 022 && exec "$@"]] run ${ARGV} COMMAND_ERROR_IS_FATAL ANY)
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
if(PACKAGE)
  set(packages ${BINARY}/dist-packages)
  file(REMOVE_RECURSE ${packages})
  run(${CMAKE_CPACK_COMMAND} -G ${PACKAGE} -B ${packages} WORKING_DIRECTORY ${BINARY})
  file(GLOB made LIST_DIRECTORIES false ${packages}/*)
endif()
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
