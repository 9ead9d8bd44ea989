/* The test kernel, linked like a Tavik kernel: physical base 16 MiB, virtual
 * base 0xffffffff81000000, 2 MiB-aligned loadable segments. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(startup_phys)

KERNEL_VIRT = 0xffffffff81000000;
VIRT_TO_PHYS = 0xffffffff80000000;
/* An absolute value a field holds: the image build must not relocate it. */
unmoved_absolute = 0x12345678;

PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS
{
  . = KERNEL_VIRT;
  _text = .;
  .text : AT(ADDR(.text) - VIRT_TO_PHYS) {
    KEEP(*(.head.text))
    *(.text .text.*)
  } :text
  _etext = .;
  . = ALIGN(4096);
  _sinittext = .;
  .init.text : AT(ADDR(.init.text) - VIRT_TO_PHYS) { *(.init.text) } :text
  _einittext = .;
  .rodata : AT(ADDR(.rodata) - VIRT_TO_PHYS) { *(.rodata .rodata.*) } :text

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - VIRT_TO_PHYS) {
    *(.data .data.*)
    /* The last relocated field, ending exactly at _edata. */
    . = ALIGN(8);
    KEEP(*(.data.last_field))
  } :data
  _edata = .;
  .bss (NOLOAD) : AT(ADDR(.bss) - VIRT_TO_PHYS) {
    *(.bss .bss.*)
    *(COMMON)
  } :data
  _end = .;

  startup_phys = startup_64 - VIRT_TO_PHYS;

  /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame) }
}
