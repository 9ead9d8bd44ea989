/*
 * The floor of a boot through QEMU's -kernel on SeaBIOS: the smallest file
 * the loader takes as a boot-protocol kernel, whose setup code leaves QEMU
 * at once through isa-debug-exit. Everything before it (QEMU's start,
 * SeaBIOS, the loader's option ROM) is what any image pays.
 */
	.code16
	.section .text, "ax"
file_start:
	.org file_start + 0x1f1
	.byte	1			/* setup_sects */
	.org file_start + 0x1fe
	.word	0xaa55			/* boot_flag */
	jmp	setup_code		/* 0x200 */
	.ascii	"HdrS"			/* 0x202 */
	.word	0x0202			/* version */
	.org file_start + 0x211
	.byte	0x01			/* loadflags: LOADED_HIGH */
	.org file_start + 0x240
setup_code:
	movw	$0xf4, %dx
	movb	$0, %al
	outb	%al, %dx
1:	hlt
	jmp	1b
	/* The protected-mode part: one sector nobody runs. */
	.org file_start + 0x600

	.section .note.GNU-stack, "", @progbits
