/*
 * The floor of the UEFI boot benchmark: the smallest UEFI application the
 * firmware will start, which ends the machine at once through QEMU's
 * isa-debug-exit port. Booting it costs what the firmware itself costs up to
 * StartImage; everything the boot image adds comes on top.
 *
 * The file is these bytes as they stand (objcopy -O binary): the headers
 * of tests/support/uefi_app_header.inc for one code section, then the code.
 */
#include "uefi_app_header.inc"

	.section .text, "ax"
	.code64
	uefi_app_header 0x1000, 0x200, 0x2000, 0x400, 0x200, 0

	.org	file_start + 0x400
entry:
	movb	$0x10, %al
	outb	%al, $0xf4
	xorl	%eax, %eax
	ret
	.org	file_start + 0x600

	.section .note.GNU-stack, "", @progbits
