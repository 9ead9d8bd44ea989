/*
 * The setup program's entry. A BIOS boot loader jumps to offset 0x200 of the
 * setup segment (the header's jump, which the image tool writes), with DS at
 * that segment and CS:IP at the jump; the jump leads here, to 0x26c.
 */
#define SETUP_SIGNATURE	0x5a5aaa55

	.code16
	.section .text.setup_start, "ax"
	.globl setup_start
	.type setup_start, @function
setup_start:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/* From here on CS = DS: some loaders enter with CS one header (0x20
	 * paragraphs) above DS. The loader's stack takes the far return. */
	pushw	%ds
	pushw	$1f
	lretw
1:
	/* Our stack, in our segment; setup_stack_top reads the header and
	 * keeps to registers, so the loader's stack carries the call. */
	movzwl	%sp, %esp
	movw	%ss, %ax
	movzwl	%sp, %edx
	calll	setup_stack_top
	movw	%ds, %dx
	movw	%dx, %ss
	movzwl	%ax, %esp
	sti

	/* A loader that loaded fewer setup sectors than the header declares
	 * has not loaded the signature at the end of them. */
	cmpl	$SETUP_SIGNATURE, setup_signature
	jne	no_signature

	/* The zero-initialised data, in 32-bit words. */
	movw	$__bss_start, %di
	movw	$__bss_end, %cx
	subw	%di, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep stosl

	calll	setup_main
	/* setup_main does not return. */

	/* Said from here, the first sector after the boot sector, with the
	 * BIOS teletype: nothing further on is known to be loaded. */
no_signature:
	movw	$no_signature_text, %si
2:	lodsb
	testb	%al, %al
	jz	3f
	movb	$0x0e, %ah
	movw	$0x0007, %bx
	int	$0x10
	jmp	2b
3:	hlt
	jmp	3b

no_signature_text:
	.byte	7			/* BEL */
	.asciz	"No setup signature found...\r\n"

	/* The signature, in the last of the setup sectors (setup.ld). */
	.section .setup_signature, "a"
	.globl setup_signature
setup_signature:
	.long	SETUP_SIGNATURE

	.section .note.GNU-stack, "", @progbits
