/* The bridge guest: a 32-bit multiboot program at 1 MiB. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)
SECTIONS
{
  . = 0x100000;
  .text : {
    KEEP(*(.multiboot))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : ALIGN(4096) { *(.data .data.*) }
  .bss : ALIGN(4096) {
    bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    bss_end = .;
  }
  /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame) }
}
