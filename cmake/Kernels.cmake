# The line kernels of z80db_core (src/kernels). The registry, which chooses among
# them, and the portable kernel are built everywhere; then each kernel of the
# target's processor family is an object library of its one file, compiled with
# its instruction set's flags, which reach no other file: the rest of the program
# runs on processors without that instruction set.
#
# z80db_kernels lists the kernels built, in order of speed, for the tests.
target_sources(z80db_core PRIVATE src/kernels/registry.cpp src/kernels/scalar.cpp)
set(z80db_kernels scalar)

# z80db_add_kernel(name flags...): src/kernels/<name>.cpp, compiled with the
# flags, into z80db_core; the registry learns of it as Z80DB_KERNEL_<NAME>.
function(z80db_add_kernel name)
  add_library(z80db_kernel_${name} OBJECT src/kernels/${name}.cpp)
  target_compile_options(z80db_kernel_${name} PRIVATE ${ARGN})
  target_include_directories(z80db_kernel_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  # The objects themselves, not a link to the object library, so that the
  # installed library holds them and its export names no other target.
  target_sources(z80db_core PRIVATE $<TARGET_OBJECTS:z80db_kernel_${name}>)
  string(TOUPPER "${name}" upper)
  set_property(SOURCE src/kernels/registry.cpp APPEND PROPERTY COMPILE_DEFINITIONS
               Z80DB_KERNEL_${upper})
  set(z80db_kernels ${z80db_kernels} ${name} PARENT_SCOPE)
endfunction()

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    # Each of these formats the lines left over by its step with the one before it.
    z80db_add_kernel(ssse3 -mssse3)
    z80db_add_kernel(avx2 -mavx2)
    z80db_add_kernel(avx512vbmi -mavx2 -mavx512vl -mavx512vbmi)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    z80db_add_kernel(neon)  # NEON is part of every 64-bit ARM processor: no flags
  endif()
endif()
