# SPDX-License-Identifier: MIT
# The hosted Linux program hardened the way distributions build theirs: position-independent, its
# relocations read-only once loaded and bound at start, the C library's checked variants of the
# calls whose sizes the compiler knows (optimised builds only), stack canaries and stack-clash
# probes, and the processor's control-flow checks where the compiler offers them. Included only
# by the Linux build; the MS-DOS and Windows builds keep their own flags.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

check_pie_supported(LANGUAGES CXX)

# Code generation: every object of the program takes these, the core's included, since the
# linker marks the program for control-flow checks only when each of its objects is marked. They
# add calls into the C library only (the canary check), which the hosted program links anyway.
set(linelimit_hardening_code_flags -fstack-protector-strong)
foreach(flag -fstack-clash-protection -fcf-protection=full)
  string(MAKE_C_IDENTIFIER "linelimit_offers${flag}" offered)
  check_cxx_compiler_flag(${flag} ${offered})
  if(${offered})
    list(APPEND linelimit_hardening_code_flags ${flag})
  endif()
endforeach()
set(LINELIMIT_CONTROL_FLOW_PROTECTION ${linelimit_offers_fcf_protection_full})

# The checked calls, at level 2: the sizes the compiler knows when it compiles. Level 3 would also
# check sizes known only while running, the transfer blocks' record copies among them, and costs
# them a call each. Any level the compiler sets by itself is replaced, so the build says which
# one holds.
set(linelimit_fortify_level 2)
set(linelimit_optimised_config "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
set(linelimit_fortify_flags
  "$<${linelimit_optimised_config}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${linelimit_fortify_level}>")
# The POSIX room's walk of a name and its replacement run once a file, not once a record: their
# copies, whose sizes are known only while running, are checked at level 3.
set(linelimit_name_fortify_level 3)
set(linelimit_name_fortify_sources src/platform/posix_resolve.cpp
  src/platform/posix_bound_files.cpp src/platform/posix_replace.cpp)

check_linker_flag(CXX "LINKER:-z,relro,-z,now" linelimit_offers_relro_now)
if(NOT linelimit_offers_relro_now)
  message(FATAL_ERROR "the linker does not take -z relro -z now; configure with "
                      "-DLINELIMIT_HARDENING=OFF to build without the hardening")
endif()

# The core's objects in the hosted program: code generation only (it includes no library header
# for the checked calls to act on).
function(linelimit_harden_objects target)
  target_compile_options(${target} PRIVATE -fPIE ${linelimit_hardening_code_flags})
endfunction()

# A hosted program: its objects as above, the checked calls, and the hardened link.
function(linelimit_harden_program target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  linelimit_harden_objects(${target})
  target_compile_options(${target} PRIVATE ${linelimit_fortify_flags})
  set_source_files_properties(${linelimit_name_fortify_sources} TARGET_DIRECTORY ${target}
    PROPERTIES COMPILE_OPTIONS
    "$<${linelimit_optimised_config}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${linelimit_name_fortify_level}>")
  target_link_options(${target} PRIVATE LINKER:-z,relro,-z,now ${linelimit_hardening_code_flags})
endfunction()
