/*
 * The protected-mode entries and the hand-off.
 *
 * entry32 (the image's first byte) and entry64 (0x200 later) reach long mode,
 * copy the image to the end of the buffer the kernel will occupy, so the
 * kernel can be decompressed in place below it, and continue in the copy
 * (copy_continuation), which runs the decompressor and jumps to the kernel.
 *
 * Nothing is written to that buffer (the area, init_size bytes from the
 * output address) before entry64 has checked it, in C, with a console to say
 * why it stops: on a machine too small for the image the area ends past the
 * end of memory, and a write there is lost without a trace; a RAM disk the
 * loader put there would be overwritten. C needs long mode, and long mode
 * needs page tables, so entry32 builds its 4 GiB map in the running image's
 * own page-table pool, and entry64 runs on the running image's own stack
 * (where entry32 already runs) until the check has passed. Then the map moves
 * into the copy's pool (entry32_tables_move) and the stack into the copy.
 *
 * The 32-bit routines entry32 calls (idt32_load, cpu_long_mode_check,
 * cbit_position32, cbit_verify32) keep %ebx, %esi, %edi and %ebp, as the
 * i386 calling convention has it: entry32 holds the block, _head and its
 * page tables' address in them.
 *
 * Everything is position-independent: addresses are formed from where the
 * code runs, and offsets within the image are differences of symbols the
 * image's linker script defines (the image is linked at 0, so a symbol's
 * value is its offset from _head).
 */

#include "lib/clear_uninitialised.h"

/* boot_params fields used here. */
#define BP_scratch		0x1e4
#define BP_kernel_alignment	0x230
#define BP_init_size		0x260

#define KERNEL_LINK_BASE	0x1000000
#define MSR_EFER		0xc0000080
#define EFER_LME		8
#define CR4_PAE			0x20
/* CR4 bits the decompressor keeps: PAE, MCE and LA57. */
#define CR4_KEEP		0x1060
/* PE, MP, ET, NE, WP, AM, PG */
#define CR0_LONG_MODE		0x80050033

#define CODE32_SEL		0x08
#define CODE64_SEL		0x10
#define DATA_SEL		0x18
#define TSS_SEL			0x20

/* The image's end, as the linker script lays it out. */
#define IMAGE_END		(last_page_area + 0x1000)

/* ------------------------------------------------------------------ */
	.section .head.entry32, "ax"
	.code32
	.globl entry32
	.type entry32, @function
entry32:
	cld
	cli

	/* Where do we run? The block's scratch word is a one-slot stack. */
	leal	(BP_scratch + 4)(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - entry32), %ebp		/* %ebp = _head */

	/* The image's descriptor table: its address into its null slot,
	 * which doubles as the 32-bit LGDT image. */
	leal	(boot_gdt - entry32)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)

	movl	$DATA_SEL, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	(boot_stack_end - entry32)(%ebp), %esp

	pushl	$CODE32_SEL
	leal	(1f - entry32)(%ebp), %eax
	pushl	%eax
	lretl
1:
	call	idt32_load

	call	cpu_long_mode_check
	testl	%eax, %eax
	jnz	.Lno_long_mode

	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	/* The SEV encryption bit, for the upper halves of the entries. */
	call	cbit_position32
	xorl	%edx, %edx
	testl	%eax, %eax
	jz	1f
	leal	-32(%eax), %ecx
	movl	$1, %edx
	shll	%cl, %edx
	movl	$1, (sev_status_value - entry32)(%ebp)
	movl	$0, (sev_status_value + 4 - entry32)(%ebp)
1:
	/* A 4 GiB identity map in the first six pages of the running image's
	 * pool: one level-4, one level-3 and four level-2 tables. entry64 moves
	 * them into the copy's pool once it has checked the area. */
	pushl	%esi
	leal	(pgtable_pool_area - entry32)(%ebp), %edi
	pushl	%edi
	pushl	%edx
	xorl	%eax, %eax
	movl	$(0x6000 / 4), %ecx
	rep stosl
	popl	%edx
	popl	%edi

	leal	0x1007(%edi), %eax
	movl	%eax, 0(%edi)
	movl	%edx, 4(%edi)

	leal	0x1000(%edi), %ecx
	leal	0x2007(%edi), %eax
	movl	$4, %esi
1:	movl	%eax, 0(%ecx)
	movl	%edx, 4(%ecx)
	addl	$0x1000, %eax
	addl	$8, %ecx
	decl	%esi
	jnz	1b

	leal	0x2000(%edi), %ecx
	movl	$0x183, %eax
	movl	$2048, %esi
1:	movl	%eax, 0(%ecx)
	movl	%edx, 4(%ecx)
	addl	$0x200000, %eax
	addl	$8, %ecx
	decl	%esi
	jnz	1b

	popl	%esi

	movl	%edi, %cr3
	movb	$1, (entry32_tables_built - entry32)(%ebp)

	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME, %eax
	wrmsr

	xorl	%eax, %eax
	lldt	%ax
	movl	$TSS_SEL, %eax
	ltr	%ax

	call	cbit_verify32

	pushl	$CODE64_SEL
	leal	(entry64 - entry32)(%ebp), %eax
	pushl	%eax
	movl	$CR0_LONG_MODE, %eax
	movl	%eax, %cr0
	lretl

.Lno_long_mode:
1:	hlt
	jmp	1b
	.size entry32, . - entry32

/* ------------------------------------------------------------------ */
	.section .head.entry64, "ax"
	.code64
	.globl entry64
	.type entry64, @function
entry64:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	/* output (%rbp) and target (%rbx), as entry32 computes them. */
	leaq	entry32(%rip), %rbp
	movl	BP_kernel_alignment(%rsi), %eax
	decl	%eax
	addq	%rax, %rbp
	notq	%rax
	andq	%rax, %rbp
	movl	$KERNEL_LINK_BASE, %eax
	cmpq	%rax, %rbp
	jae	1f
	movq	%rax, %rbp
1:	movl	BP_init_size(%rsi), %ebx
	subl	$(IMAGE_END - entry64 + 0x200), %ebx
	addq	%rbp, %rbx

	/* The running image's own stack, as entry32's, until the area the
	 * copy goes to is checked. */
	leaq	boot_stack_end(%rip), %rsp

	/* The descriptor-table pointer holds the table's distance from it. */
	leaq	boot_gdt_pointer(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	leaq	1f(%rip), %rax
	pushq	$CODE64_SEL
	pushq	%rax
	lretq
1:
	movq	%rsi, %r15
	/* The block, for a stop before the image's own page tables (the
	 * early table's page-fault handler sets up the console from it). */
	movq	%rsi, active_boot_params(%rip)

	call	install_early_idt
	movq	%r15, %rdi
	call	cc_guest_setup

	/* Memory for the area, clear of what the kernel still needs; the
	 * message it may stop with goes out through #VC in an SEV-ES guest. */
	movq	%r15, %rdi
	movq	%rbp, %rsi
	call	image_area_check
	leaq	(pgtable_pool_area - entry64 + 0x200)(%rbx), %rdi
	call	entry32_tables_move

	/* The future copy's stack: the copy does not reach it. */
	leaq	(boot_stack_end - entry64 + 0x200)(%rbx), %rsp

	movq	%cr4, %rax
	andl	$CR4_KEEP, %eax
	movq	%rax, %cr4

	movq	%r15, %rdi
	leaq	(last_page_area - entry64 + 0x200)(%rbx), %rsi
	call	paging_level_setup

	pushq	$0
	popfq

	/* Copy code and initialised data, highest quadword first: the copy
	 * lies above the image and may overlap it. */
	leaq	entry32(%rip), %rsi
	movl	$(boot_stack_bottom - entry64 + 0x200), %ecx
	leaq	-8(%rsi, %rcx), %rsi
	leaq	-8(%rbx, %rcx), %rdi
	shrl	$3, %ecx
	std
	rep movsq
	cld

	/* The copy's descriptor table. */
	leaq	(boot_gdt_pointer - entry64 + 0x200)(%rbx), %rax
	leaq	(boot_gdt - entry64 + 0x200)(%rbx), %rdx
	movq	%rdx, 2(%rax)
	lgdt	(%rax)

	leaq	(copy_continuation - entry64 + 0x200)(%rbx), %rax
	jmp	*%rax
	.size entry64, . - entry64

/* ------------------------------------------------------------------ */
	.section .text.copy_continuation, "ax"
	.code64
	.globl copy_continuation
	.type copy_continuation, @function
copy_continuation:
	/* The copy's uninitialised data, up to the page-table pool, which
	 * may hold the tables CR3 points at. */
	CLEAR_UNINITIALISED_DATA

	call	install_main_idt
	movq	%r15, %rdi
	call	ident_maps_setup
	movq	%r15, %rdi
	movq	%rbp, %rsi
	call	decompressor_main

	movq	%r15, %rsi
	jmp	*%rax
	.size copy_continuation, . - copy_continuation

/* ------------------------------------------------------------------ */
/*
 * cpu_long_mode_check: 0 when the processor can run the decompressor in
 * long mode, 1 when not. Keeps EFLAGS and every register but %eax.
 */
	.text
	.code32
	.globl cpu_long_mode_check
	.type cpu_long_mode_check, @function
cpu_long_mode_check:
	pushfl
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	$0
	popfl

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lcheck_fail

	/* On Intel family 6 model 0xd and later, and families above 6, the
	 * firmware may have disabled the execute-disable bit: enable it. */
	cmpl	$0x756e6547, %ebx		/* "Genu" */
	jne	.Lfeatures
	cmpl	$0x49656e69, %edx		/* "ineI" */
	jne	.Lfeatures
	cmpl	$0x6c65746e, %ecx		/* "ntel" */
	jne	.Lfeatures
	movl	$1, %eax
	cpuid
	movl	%eax, %ebx
	andl	$0x0ff00f00, %ebx
	shrl	$8, %ebx
	cmpl	$6, %ebx
	ja	.Lxd_enable
	jb	.Lfeatures
	andl	$0x000f00f0, %eax
	shrl	$4, %eax
	cmpl	$0xd, %eax
	jb	.Lfeatures
.Lxd_enable:
	movl	$0x1a0, %ecx
	rdmsr
	btrl	$2, %edx			/* bit 34 */
	jnc	.Lfeatures
	wrmsr

.Lfeatures:
	movl	$1, %eax
	cpuid
	andl	$0x07008161, %edx
	cmpl	$0x07008161, %edx
	jne	.Lcheck_fail

	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lcheck_fail
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	.Lcheck_fail

	xorl	%eax, %eax
	jmp	1f
.Lcheck_fail:
	movl	$1, %eax
1:	popl	%edx
	popl	%ecx
	popl	%ebx
	popfl
	ret
	.size cpu_long_mode_check, . - cpu_long_mode_check

/* ------------------------------------------------------------------ */
/*
 * The image's descriptor table and its 64-bit LGDT image. They lead the
 * initialised data, so they travel with the copy.
 */
	.section .head.data, "aw"
	.balign 16
	.globl boot_gdt_pointer
boot_gdt_pointer:
	.word	boot_gdt_end - boot_gdt - 1
	.quad	boot_gdt - boot_gdt_pointer
	.balign 16
	.globl boot_gdt
boot_gdt:
	/* The null slot; its first six bytes are the 32-bit LGDT image. */
	.word	boot_gdt_end - boot_gdt - 1
	.long	0
	.word	0
	.quad	0x00cf9a000000ffff	/* 0x08: 32-bit code */
	.quad	0x00af9a000000ffff	/* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff	/* 0x18: data */
	.quad	0x0080890000000000	/* 0x20: 64-bit task state, */
	.quad	0			/*       second half */
boot_gdt_end:

	.section .note.GNU-stack, "", @progbits
