/*
 * bios_call(interrupt, in, out): one BIOS interrupt with every register,
 * segment register and the flags taken from *in, and all of them as they
 * come back stored into *out (when out is not null). The caller's registers
 * and flags survive; afterwards the direction flag is clear, the upper half
 * of ESP is 0, and DS and ES are the setup segment again.
 *
 * Arguments in registers (-mregparm=3): AL the interrupt, EDX in, ECX out.
 * The block's layout (bios.h) is the order of the pushes below.
 */
#define REGS_SIZE	44

	.code16
	.section .text.bios_call, "ax"
	.globl bios_call
	.type bios_call, @function
bios_call:
	/* INT takes its number from the instruction: rewrite it when it
	 * differs, then jump, so the processor fetches the new byte. */
	cmpb	%al, int_number
	je	1f
	movb	%al, int_number
	jmp	1f
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	/* *in onto the stack, and from there into the registers. */
	subw	$REGS_SIZE, %sp
	movw	%dx, %si
	movw	%sp, %di
	movw	$(REGS_SIZE / 4), %cx
	rep movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.byte	0xcd		/* int $n */
int_number:
	.byte	0

	/* The answer, onto the stack in the same order. */
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal

	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	/* out: the ECX the first push-all saved, above the answer. */
	movl	(REGS_SIZE + 24)(%esp), %edi
	testl	%edi, %edi
	jz	2f
	movw	%sp, %si
	movw	$(REGS_SIZE / 4), %cx
	rep movsl
2:
	addw	$REGS_SIZE, %sp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl

	.section .note.GNU-stack, "", @progbits
