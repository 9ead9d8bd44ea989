/*
 * The launcher's file header: a PE32 image (machine 0x14c) of one section
 * that holds code, data and zeroed data alike. The file is the image as it
 * lies in memory (objcopy -O binary of the link at 0), so every section's
 * file offset is its RVA. launcher.ld fixes the sizes and the entry point
 * written here (an absolute value in the header would need a relocation).
 */
#define BODY_SIZE	0x7000
#define IMAGE_SIZE	(0x1000 + BODY_SIZE)
#define ENTRY		0x1000
	.section .head, "a"
file_start:
	.ascii	"MZ"
	.org	file_start + 0x3c
	.long	pe_header - file_start

	.balign	8
pe_header:
	.ascii	"PE\0\0"
	.word	0x014c			/* i386 */
	.word	1			/* sections */
	.long	0, 0, 0			/* time stamp, symbol table, symbols */
	.word	section_table - optional_header
	.word	0x0102			/* executable, 32-bit machine */
optional_header:
	.word	0x10b			/* PE32 */
	.byte	0, 0
	.long	BODY_SIZE	/* code */
	.long	0, 0			/* initialised, uninitialised data */
	.long	ENTRY			/* entry point: efi_main */
	.long	0x1000			/* base of code */
	.long	0x1000			/* base of data */
	.long	0			/* image base */
	.long	0x1000			/* section alignment */
	.long	0x1000			/* file alignment */
	.word	0, 0, 0, 0, 0, 0	/* OS, image, subsystem versions */
	.long	0
	.long	IMAGE_SIZE
	.long	0x1000			/* size of headers */
	.long	0			/* checksum */
	.word	10			/* EFI application */
	.word	0
	.long	0x10000, 0x10000, 0, 0	/* stack and heap reserve and commit */
	.long	0
	.long	6			/* data directories, all empty: no relocations */
	.fill	6 * 8, 1, 0
section_table:
	.ascii	".text\0\0\0"
	.long	BODY_SIZE	/* virtual size */
	.long	0x1000			/* virtual address */
	.long	BODY_SIZE	/* raw size */
	.long	0x1000			/* raw offset */
	.long	0, 0
	.word	0, 0
	.long	0xe0000060		/* code, initialised data; execute, read, write */

	.section .note.GNU-stack, "", @progbits
