# SPDX-License-Identifier: MIT
# Cross-building for MS-DOS with the machine's own g++ in 16-bit mode: real-mode code that
# runs on a 386 or later, freestanding, linked by ld into a flat .COM image.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(LINELIMIT_DOS ON CACHE BOOL "Build the MS-DOS program" FORCE)

# -march=i386 keeps out the instructions a 386 lacks (such as CMOV); the rest keeps out what a
# program without a run-time library cannot have.
set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-pic -fno-asynchronous-unwind-tables -fno-stack-protector -fno-threadsafe-statics -fcf-protection=none")
set(CMAKE_CXX_LINK_EXECUTABLE
    "ld -m elf_i386 -nostdlib <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
