/*
 * The PE32+ header of the handover loader: one section that holds its code
 * and data at RVA 0x1000 (file offset 0x1000 too), and the few boot-protocol
 * header fields QEMU's -kernel insists on.
 */
	.section .header, "a"
file_start:
	.ascii	"MZ"
	.org	file_start + 0x3c
	.long	pe_header - file_start

	.balign	8
pe_header:
	.ascii	"PE\0\0"
	.word	0x8664			/* x86-64 */
	.word	1			/* sections */
	.long	0, 0, 0			/* time stamp, symbol table, symbols */
	.word	section_table - optional_header
	.word	0x206			/* executable; no line numbers, no debug data */
optional_header:
	.word	0x20b			/* PE32+ */
	.byte	0, 0
	.long	__image_end - 0x1000	/* size of code */
	.long	0, 0			/* initialised, uninitialised data */
	.long	efi_entry		/* entry point */
	.long	0x1000			/* base of code */
	.quad	0			/* image base */
	.long	0x1000			/* section alignment */
	.long	0x1000			/* file alignment */
	.word	0, 0, 0, 0, 0, 0	/* OS, image, subsystem versions */
	.long	0
	.long	__image_end		/* size of image */
	.long	0x1000			/* size of headers */
	.long	0			/* checksum */
	.word	10			/* EFI application */
	.word	0
	.quad	0, 0, 0, 0		/* stack and heap reserve and commit */
	.long	0
	.long	6			/* data directories, all empty */
	.fill	6 * 8, 1, 0
section_table:
	.ascii	".text\0\0\0"
	.long	__image_end - 0x1000	/* virtual size */
	.long	0x1000			/* virtual address */
	.long	__image_end - 0x1000	/* raw size */
	.long	0x1000			/* raw offset */
	.long	0, 0
	.word	0, 0
	.long	0xe0000020		/* code; execute, read, write */

	/* The boot-protocol header: one setup sector, loaded high, room for a
	 * RAM disk (the boot image comes that way) and a command line. */
	.org	file_start + 0x1f1
	.byte	1			/* setup sectors */
	.org	file_start + 0x1fe
	.word	0xaa55
	.org	file_start + 0x202
	.ascii	"HdrS"
	.word	0x020f
	.org	file_start + 0x211
	.byte	1			/* loaded high */
	.org	file_start + 0x22c
	.long	0x7fffffff		/* highest RAM disk address */
	.org	file_start + 0x238
	.long	0x7ff			/* command-line size */

	.section .note.GNU-stack, "", @progbits
