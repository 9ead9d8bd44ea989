/* The launcher: headers in the first page, then one section of code and
 * data, position-independent, so that the file needs no relocations. The
 * entry point and the sizes are head.S's constants. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(efi_main)
SECTIONS
{
  . = 0;
  .head : { KEEP(*(.head)) }
  . = 0x1000;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : {
    *(.data .data.*)
    *(.got .got.plt)
    *(.bss .bss.*)
    *(COMMON)
  }
  /* The file ends where head.S says the image does; .data overlapping this
   * byte means the launcher outgrew that size. */
  .end 0x7fff : { BYTE(0) }
  .dynamic : { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .rel.dyn : { *(.rel.*) }
  /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr) *(.interp) }
}
ASSERT(SIZEOF(.rel.dyn) == 0, "the launcher must need no relocations")
ASSERT(efi_main == 0x1000, "efi_main must lead the code: head.S names it the entry point")
