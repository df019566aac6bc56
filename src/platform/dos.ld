/* SPDX-License-Identifier: MIT */
/* The .COM image: one segment, loaded at offset 100h after the program segment prefix; the link
   makes it as an ELF image, from which objcopy takes the flat one. The zeroed data follows the
   image and is cleared by the start-up; the stack lies above it, at the top of the segment. */
OUTPUT_ARCH(i386)
ENTRY(_start)

dos_command_tail = 0x80;
stack_size = 4096;

SECTIONS
{
  . = 0x100;
  .text : { KEEP(*(.startup)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    __bss_end = .;
  }
  __stack_limit = __bss_end + stack_size;
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.got .got.plt) }
}

ASSERT(SIZEOF(.init_array) == 0, "a global constructor would never run: the start-up calls none")
ASSERT(__stack_limit <= 0xFFFE, "code, data, the working line and the stack exceed the 64 KiB segment")
