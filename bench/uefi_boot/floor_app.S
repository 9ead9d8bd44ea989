/*
 * The floor of the UEFI boot benchmark: the smallest UEFI application the
 * firmware will start, which ends the machine at once through QEMU's
 * isa-debug-exit port. Booting it costs what the firmware itself costs up to
 * StartImage; everything the boot image adds comes on top.
 *
 * The file is these bytes as they stand (objcopy -O binary): a PE32+ header
 * for one code section, the few boot-protocol header fields QEMU's -kernel
 * insists on (so the firmware gets the file the way it gets the image), then
 * the code.
 */
	.section .text, "ax"
	.code64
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
	.long	0x200			/* size of code */
	.long	0, 0			/* initialised, uninitialised data */
	.long	0x1000			/* entry point */
	.long	0x1000			/* base of code */
	.quad	0			/* image base */
	.long	0x1000			/* section alignment */
	.long	0x200			/* file alignment */
	.word	0, 0, 0, 0, 0, 0	/* OS, image, subsystem versions */
	.long	0
	.long	0x2000			/* size of image */
	.long	0x400			/* size of headers */
	.long	0			/* checksum */
	.word	10			/* EFI application */
	.word	0
	.quad	0, 0, 0, 0		/* stack and heap reserve and commit */
	.long	0
	.long	6			/* data directories, all empty */
	.fill	6 * 8, 1, 0
section_table:
	.ascii	".text\0\0\0"
	.long	0x200			/* virtual size */
	.long	0x1000			/* virtual address */
	.long	0x200			/* raw size */
	.long	0x400			/* raw offset */
	.long	0, 0
	.word	0, 0
	.long	0x60000020		/* code, execute, read */

	/* The boot-protocol header: one setup sector, loaded high, room for a
	 * command line. */
	.org	file_start + 0x1f1
	.byte	1			/* setup sectors */
	.org	file_start + 0x1fe
	.word	0xaa55
	.org	file_start + 0x202
	.ascii	"HdrS"
	.word	0x020f
	.org	file_start + 0x211
	.byte	1			/* loaded high */
	.org	file_start + 0x238
	.long	0x7ff			/* command-line size */

	.org	file_start + 0x400
entry:
	movb	$0x10, %al
	outb	%al, $0xf4
	xorl	%eax, %eax
	ret
	.org	file_start + 0x600

	.section .note.GNU-stack, "", @progbits
