/* The test kernel's entry. Entered in 64-bit mode at its physical address
 * (wherever the boot image put it) with RSI = the boot-parameter block, it
 * records what it was handed, maps its own virtual base onto where it runs,
 * and continues there: only correctly relocated addresses get it that far. */
	.section .head.text, "ax"
	.code64
	.globl startup_64
startup_64:
	/* The flags and registers as the boot image left them, before anything
	 * here changes them. The loader's stack is still in use for one word. */
	pushfq
	popq	entry_rflags(%rip)
	cli
	cld
	movq	%rsi, entry_boot_params(%rip)
	movq	%cr0, %rax
	movq	%rax, entry_cr0(%rip)
	movq	%cr3, %rax
	movq	%rax, entry_cr3(%rip)
	movq	%cr4, %rax
	movq	%rax, entry_cr4(%rip)
	movw	%cs, %ax
	movw	%ax, entry_cs(%rip)
	sidt	entry_idt(%rip)
	sgdt	entry_gdt(%rip)
	str	entry_tr(%rip)
	movw	%ds, entry_data_selectors(%rip)
	movw	%es, entry_data_selectors + 2(%rip)
	movw	%ss, entry_data_selectors + 4(%rip)
	movw	%fs, entry_data_selectors + 6(%rip)
	movw	%gs, entry_data_selectors + 8(%rip)
	leaq	boot_stack_end(%rip), %rsp

	/* Where _text runs, and where its relocated fields say it lives. */
	leaq	_text(%rip), %rbx
	movq	%rbx, load_physical(%rip)
	movq	text_field(%rip), %rcx
	movq	%rcx, load_virtual(%rip)

	/* Zero the page tables (the loader does not clear the kernel's BSS). */
	leaq	page_tables(%rip), %rdi
	movl	$(PAGE_TABLE_PAGES * 512), %ecx
	xorl	%eax, %eax
	rep stosq

	/* The first 16 GiB one to one, in 2 MiB pages: the boot image may
	 * place the kernel above 4 GiB, and this code runs there until it
	 * jumps to its virtual base. */
	leaq	page_tables(%rip), %rdi
	leaq	PT_IDENT_PDPT(%rdi), %rax
	orq	$3, %rax
	movq	%rax, PT_PML4(%rdi)
	leaq	PT_IDENT_PD(%rdi), %rax
	orq	$3, %rax
	xorl	%ecx, %ecx
1:	movq	%rax, PT_IDENT_PDPT(%rdi,%rcx,8)
	addq	$4096, %rax
	incl	%ecx
	cmpl	$IDENT_GIB, %ecx
	jb	1b
	movq	$0x83, %rax
	xorl	%ecx, %ecx
2:	movq	%rax, PT_IDENT_PD(%rdi,%rcx,8)
	addq	$0x200000, %rax
	incl	%ecx
	cmpl	$(IDENT_GIB * 512), %ecx
	jb	2b

	/* The kernel's virtual window (the top 2 GiB, level-3 slot 510) onto
	 * the physical pages it occupies. */
	leaq	PT_HIGH_PDPT(%rdi), %rax
	orq	$3, %rax
	movq	%rax, PT_PML4 + 511 * 8(%rdi)
	leaq	PT_HIGH_PD(%rdi), %rax
	orq	$3, %rax
	movq	%rax, PT_HIGH_PDPT + 510 * 8(%rdi)
	movq	load_virtual(%rip), %rcx
	shrq	$21, %rcx
	andl	$511, %ecx
	leaq	_end(%rip), %rdx
	subq	%rbx, %rdx
	addq	$0x1fffff, %rdx
	shrq	$21, %rdx		/* 2 MiB pages to map */
	movq	%rbx, %rax
	orq	$0x83, %rax
3:	cmpl	$512, %ecx
	jae	4f
	movq	%rax, PT_HIGH_PD(%rdi,%rcx,8)
	addq	$0x200000, %rax
	incl	%ecx
	decq	%rdx
	jnz	3b
4:
	/* With 5-level paging both ends of the address space go through the
	 * same level-4 table. */
	leaq	PT_PML4(%rdi), %rax
	testl	$0x1000, entry_cr4(%rip)
	jz	5f
	orq	$3, %rax
	movq	%rax, PT_PML5(%rdi)
	movq	%rax, PT_PML5 + 511 * 8(%rdi)
	leaq	PT_PML5(%rdi), %rax
5:	movq	%rax, %cr3

	movabsq	$high_entry, %rax
	jmp	*%rax

high_entry:
	leaq	boot_stack_end(%rip), %rsp
	movq	entry_boot_params(%rip), %rdi
	call	kernel_main
6:	hlt
	jmp	6b

	.globl rip_address_of
	/* The run-time address of the byte at RDI's link-time offset from
	 * _text, computed without any relocated field. */
rip_address_of:
	leaq	_text(%rip), %rax
	addq	%rdi, %rax
	ret

	.set PT_PML5, 0
	.set PT_PML4, 0x1000
	.set PT_IDENT_PDPT, 0x2000
	.set PT_IDENT_PD, 0x3000
	.set IDENT_GIB, 16
	.set PT_HIGH_PDPT, PT_IDENT_PD + IDENT_GIB * 0x1000
	.set PT_HIGH_PD, PT_HIGH_PDPT + 0x1000
	.set PAGE_TABLE_PAGES, PT_HIGH_PD / 0x1000 + 1

	.section .data, "aw"
	.balign 8
text_field:
	.quad	_text

	.section .rodata, "a"
	.balign 8
	.globl rodata_field
rodata_field:
	.quad	probe_target + 12

	.section .bss, "aw", @nobits
	.balign 4096
page_tables:
	.skip	PAGE_TABLE_PAGES * 4096
boot_stack:
	.skip	16384
boot_stack_end:

	.section .note.GNU-stack, "", @progbits
