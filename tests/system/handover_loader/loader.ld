/* The handover loader: the header at 0, everything else in one section at
 * 0x1000, where the PE header says it lies in the file and in memory. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(efi_entry)
SECTIONS
{
	. = 0;
	.header : { KEEP(*(.header)) }
	. = 0x1000;
	.text : {
		*(.text .text.*)
		*(.rodata .rodata.*)
		*(.data .data.*)
		*(.bss .bss.*) *(COMMON)
		. = ALIGN(0x1000);
	}
	__image_end = .;
	/DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr) }
}
