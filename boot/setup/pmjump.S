/*
 * Leaving real mode: the far jump into 32-bit protected mode and the tail
 * that runs there, and the call of a loader's real-mode hook.
 */
#define CODE_SEL	0x10
#define DATA_SEL	0x18
#define TSS_SEL		0x20
#define GDT_LIMIT	0x27

	.code16
	.section .text.protected_mode_jump, "ax"

/* protected_mode_jump(code32_start in EAX, boot_params' linear address in
 * EDX), with interrupts off and A20 on. */
	.globl protected_mode_jump
	.type protected_mode_jump, @function
protected_mode_jump:
	movl	%edx, %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx			/* the setup segment's base */

	/* The far jump below names its target by linear address. */
	addl	%ebx, 2f

	movw	$GDT_LIMIT, gdt_pointer
	leal	setup_gdt(%ebx), %ecx
	movl	%ecx, gdt_pointer + 2
	lidtl	idt_pointer			/* empty: limit 0, base 0 */
	lgdtl	gdt_pointer

	movw	$DATA_SEL, %cx
	movw	$TSS_SEL, %di

	movl	%cr0, %edx
	orb	$1, %dl				/* PE */
	movl	%edx, %cr0

	.byte	0x66, 0xea			/* ljmpl $CODE_SEL, $3f */
2:	.long	3f
	.word	CODE_SEL

	.code32
3:	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	addl	%ebx, %esp			/* the real-mode stack, linear */
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax

	.code16
/* realmode_hook_call(the loader's far pointer in EAX): the loader's
 * routine may change any register. */
	.globl realmode_hook_call
	.type realmode_hook_call, @function
realmode_hook_call:
	pushal
	pushw	%ds
	pushw	%es
	pushl	%eax
	movw	%sp, %bx
	lcallw	*(%bx)
	addw	$4, %sp
	popw	%es
	popw	%ds
	popal
	retl

	.section .bss.pmjump, "aw", @nobits
	.balign	4
gdt_pointer:
	.skip	6
	.balign	4
idt_pointer:
	.skip	6

	.section .note.GNU-stack, "", @progbits
