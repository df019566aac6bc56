# SPDX-License-Identifier: MIT
# The MS-DOS program LINELIMI.COM: the core unchanged, over the DOS platform room. Included by
# the top-level list when the dos preset's toolchain is in use; no tests are built here (the
# default build runs them in DOSBox).
include(${CMAKE_CURRENT_LIST_DIR}/dos-settings.cmake)
# A byte is a column on MS-DOS: the column count and its table are left out, and so are the wait
# that takes its line alone, since the console gives a line at a time, and the marks taken as
# text, since the first one ends the text there.
target_compile_definitions(linelimit_core PUBLIC
  LINELIMIT_LINE_CAPACITY=${LINELIMIT_DOS_LINE_CAPACITY} LINELIMIT_UTF8_COLUMNS=0
  LINELIMIT_CONSOLE_LINE_ONLY=0 LINELIMIT_END_OF_TEXT_AS_TEXT=0 LINELIMIT_LONG_LINES=0
  LINELIMIT_RECORD_SIZE=${LINELIMIT_DOS_RECORD_SIZE}
  LINELIMIT_SHORT_LINE_WINDOWS=${LINELIMIT_DOS_SHORT_LINE_WINDOWS}
  LINELIMIT_LINES_IN_PLACE=${LINELIMIT_DOS_LINES_IN_PLACE})

set(dos_linker_script ${PROJECT_SOURCE_DIR}/src/platform/dos.ld)

add_library(linelimit_dos_room OBJECT
  src/platform/dos.cpp
  src/platform/dos_replace.cpp
  src/platform/dos_runtime.cpp)
target_include_directories(linelimit_dos_room PUBLIC src)
# The runtime's own loops must stay loops, not calls of the routines they implement.
set_source_files_properties(src/platform/dos_runtime.cpp PROPERTIES
  COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)

# A .COM program of the DOS room and the given sources, with its link map beside it.
function(add_dos_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE linelimit_dos_room)
  set_target_properties(${name} PROPERTIES SUFFIX ".COM" LINK_DEPENDS ${dos_linker_script})
  target_link_options(${name} PRIVATE -T ${dos_linker_script} -Map=${name}.map)
endfunction()

add_dos_program(LINELIMI)
target_link_libraries(LINELIMI PRIVATE linelimit_core)

# The DOS room's own checks, run in DOSBox by the default build's tests.
add_dos_program(ROOMTEST tests/dos/room_test.cpp)
