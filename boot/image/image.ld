/* The protected-mode image. It is linked at 0, so every symbol's value is its
 * offset from _head; the code forms run-time addresses from _head's. Offsets
 * the entry code takes as constants are absolute symbols. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(entry64)
/* What loaders and the image tool find by name, though no code of the image
 * refers to it: the roots of the link's section collection. */
EXTERN(entry32 stub_pe_entry stub_pe_entry_32 stub_handover_entry_32 stub_handover_jump64)
EXTERN(kernel_info compressed_payload payload_compressed_size payload_decompressed_size kernel_footprint)

SECTIONS
{
  . = 0;
  _head = .;
  .head.text : {
    KEEP(*(.head.entry32))
    . = 0x200;
    KEEP(*(.head.entry64))
    /* Directly after entry64: loaders find it through payload_offset. */
    KEEP(*(.payload))
  }
  .text : ALIGN(16) {
    KEEP(*(.text.copy_continuation))
    *(.text .text.*)
  }
  .rodata : ALIGN(64) {
    *(.rodata .rodata.*)
  }
  .data : ALIGN(4096) {
    KEEP(*(.head.data))
    *(.data .data.*)
    *(.got .got.plt)
  }
  . = ALIGN(4096);
  image_copy_bytes = ABSOLUTE(.);

  .bss (NOLOAD) : {
    boot_stack_bottom = .;
    . += 0x4000;
    boot_stack_end = .;
    *(.bss .bss.*)
    *(COMMON)
  }
  .pgtable (NOLOAD) : ALIGN(4096) {
    pgtable_pool_area = .;
    . += 0x20000;
    last_page_area = .;
    . += 0x1000;
  }
  image_extent = ABSOLUTE(.);

  boot_stack_top = ABSOLUTE(boot_stack_end);
  pgtable_pool_offset = ABSOLUTE(pgtable_pool_area);
  last_page_offset = ABSOLUTE(last_page_area);
  continuation_offset = ABSOLUTE(copy_continuation);

  /* Where the linker puts what a position-independent link adds. The build
   * refuses an image with dynamic relocations; the rest is not loaded. */
  .dynamic : { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .rela.dyn : { *(.rela.*) }

  /DISCARD/ : {
    *(.note .note.*)
    *(.comment)
    *(.eh_frame .eh_frame_hdr)
    *(.interp)
  }
}

ASSERT(entry32 == _head, "entry32 must be the image's first byte")
ASSERT(entry64 == _head + 0x200, "entry64 must lie 0x200 after entry32")
ASSERT(stub_handover_jump64 == stub_handover_entry_32 + 0x200, "the 64-bit handover entry must follow the 32-bit one by 0x200")
