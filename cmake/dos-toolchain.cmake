# SPDX-License-Identifier: MIT
# Cross-building for MS-DOS with the machine's own g++ in 16-bit mode: real-mode code that
# runs on a 386 or later, freestanding, linked by ld into a flat .COM image.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(LINELIMIT_DOS ON CACHE BOOL "Build the MS-DOS program" FORCE)

# -march=i386 keeps out the instructions a 386 lacks (such as CMOV); the rest keeps out what a
# program without a run-time library cannot have. Each routine has a section of its own, and the
# link drops those that nothing calls, such as the core's reading in place, which this program
# leaves out: every byte of the one segment counts.
set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-pic -fno-asynchronous-unwind-tables -fno-stack-protector -fno-threadsafe-statics -fcf-protection=none -ffunction-sections -fdata-sections -malign-data=abi")
# The link makes an ELF image, since ld drops unused sections only there, and objcopy takes the
# flat .COM image out of it.
set(CMAKE_CXX_LINK_EXECUTABLE
    "ld -m elf_i386 -nostdlib --gc-sections --no-warn-rwx-segments <LINK_FLAGS> <OBJECTS> -o <TARGET>.elf <LINK_LIBRARIES>"
    "objcopy -O binary <TARGET>.elf <TARGET>")
