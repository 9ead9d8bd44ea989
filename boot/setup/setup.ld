/* The setup program, linked at 0 of the setup segment: addresses are
 * offsets in it and equal offsets in the image file. Its bytes go into the
 * file from 0x200 to the protected-mode image at 0x5000; the image tool
 * writes the setup header (0x200-0x26b), the compatibility record
 * (0x4000-0x401f) and the release string (0x4500-0x4677) into the gaps
 * this script leaves, and the asserts refuse any overlap with them. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_start)

SECTIONS
{
  /* Inside .setup, "." counts from its start at 0x200. */
  .setup 0x200 : {
    /* Up to 0x26b: the header the image tool writes. */
    . = 0x26c - 0x200;
    setup_code_start = .;
    KEEP(*(.text.setup_start))
    /* The entry calls this before it can know that more than the first
     * sector was loaded: it must lie there too. */
    *(.text.setup_stack_top)
    setup_first_sector_code_end = .;
    *(.text .text.*)
    /* Message texts and any initialised data follow the code. */
    *(.rodata.str* .rodata.*.str*)
    *(.data .data.*)
    setup_code_end = .;

    . = MAX(., 0x4020 - 0x200);
    setup_tables_start = .;
    *(.rodata .rodata.*)
    setup_tables_end = .;

    . = MAX(., 0x4678 - 0x200);
    KEEP(*(.setup_signature))
  } =0  /* gaps hold zeros, not the no-ops a code section gets */

  .bss (NOLOAD) : ALIGN(16) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  }
  setup_end = 0x5a00;

  /DISCARD/ : {
    *(.note .note.*)
    *(.comment)
    *(.eh_frame .eh_frame_hdr)
  }
}

ASSERT(setup_start == 0x26c, "setup_start must lie at 0x26c, where the header's jump leads")
ASSERT(setup_first_sector_code_end <= 0x400, "the code the entry runs before its signature check must lie in the first setup sector")
ASSERT(setup_code_end <= 0x4000, "the setup code and its texts overlap the compatibility record at 0x4000")
ASSERT(setup_tables_end <= 0x4500, "the setup tables overlap the release string at 0x4500")
ASSERT(setup_signature == 0x4678, "the setup signature must lie at 0x4678")
ASSERT(__bss_start >= 0x4680, "the zero-initialised data must follow the signature")
ASSERT(__bss_end <= setup_end, "the zero-initialised data run past 0x5a00, the heap's start")
