# z80db_program_copy(NAME [SAME_LINKING]): another build of the program, from its
# sources and with its libraries, include folders, definitions and options. By
# default without its link options, so dynamically linked, for the tests that
# load an interposer into it; with SAME_LINKING linked as the program is, for
# variants that the benchmarks compare with it.
function(z80db_program_copy name)
  cmake_parse_arguments(PARSE_ARGV 1 copy "SAME_LINKING" "" "")
  get_target_property(sources z80db SOURCES)
  get_target_property(source_dir z80db SOURCE_DIR)
  set(absolute_sources)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
    list(APPEND absolute_sources ${source})
  endforeach()
  add_executable(${name} ${absolute_sources})
  set(properties LINK_LIBRARIES INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
  if(copy_SAME_LINKING)
    list(APPEND properties LINK_OPTIONS)
  endif()
  foreach(property IN LISTS properties)
    get_target_property(value z80db ${property})
    if(value)
      set_property(TARGET ${name} PROPERTY ${property} ${value})
    endif()
  endforeach()
endfunction()
