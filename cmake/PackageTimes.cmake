# Run by CPack once it has staged the files of a package, before it archives
# them (CPACK_PRE_BUILD_SCRIPTS): when SOURCE_DATE_EPOCH is set, every staged
# file and folder takes that time, so that the archive records no time of the
# build. The downloads set it to the time of the last commit (see Dist.cmake).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
if(staged)
  execute_process(COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH} ${staged} ${CPACK_TEMPORARY_DIRECTORY}
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
