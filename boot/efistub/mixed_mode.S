/*
 * 32-bit UEFI firmware on a processor that can run in long mode.
 *
 * The 32-bit entries (the PE entry the compatibility record names, and the
 * 32-bit handover entry in stub_entry.S) reach mixed_mode_enter, which
 * gives the processor a 4 GiB identity map of our own and a descriptor
 * table with a 64-bit code segment, enters long mode and runs
 * efi_stub_entry exactly as the 64-bit roads do. From then on every
 * firmware call goes through mixed_mode_call: a far call into the
 * firmware's own 32-bit code segment, where mixed_mode_thunk32 leaves long
 * mode, calls the function with its arguments on the stack (the IA-32
 * convention of UEFI), and comes back.
 *
 * The firmware's stack, the image and everything the stub allocates lie
 * below 4 GiB on this road, so 32-bit addresses name them all.
 * Addresses are formed from where the code runs: the image is
 * position-independent.
 */

#define MSR_EFER		0xc0000080
#define EFER_LME		8
#define CR0_PG			31
#define CR4_PAE			0x20
/* 2 MiB pages, present and writable; tables present and writable. */
#define LARGE_PAGE		0x83
#define TABLE			0x3
/* The appended 64-bit code descriptor: base 0, limit 0xfffff in 4 KiB
 * units, present, ring 0, execute/read, long mode. */
#define CODE64_LOW		0x0000ffff
#define CODE64_HIGH		0x00af9b00
#define EFI_UNSUPPORTED_32	0x80000003

	.text
	.code32

/*
 * stub_pe_entry_32(image handle, system table): 32-bit firmware starts the
 * image here. A processor without long mode gets EFI_UNSUPPORTED back, and
 * only then does this entry return; CPUID takes EBX, which the caller
 * keeps. The highest extended leaf is asked first: on a processor without
 * leaf 0x80000001 that leaf's answer is another leaf's.
 */
	.globl stub_pe_entry_32
	.type stub_pe_entry_32, @function
stub_pe_entry_32:
	pushl	%ebx
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	1f
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	1f
	popl	%ebx
	addl	$4, %esp		/* never returns: the return address goes */
	xorl	%ebx, %ebx		/* no block: the stub makes its own */
	jmp	mixed_mode_enter
1:	popl	%ebx
	movl	$EFI_UNSUPPORTED_32, %eax
	ret
	.size stub_pe_entry_32, . - stub_pe_entry_32

/*
 * mixed_mode_enter: (%esp) = image handle, 4(%esp) = system table,
 * %ebx = block or 0. Jumped to, never returns.
 */
	.globl mixed_mode_enter
	.type mixed_mode_enter, @function
mixed_mode_enter:
	cld
	movl	%esp, %edx		/* the two arguments */

	/* The firmware's descriptor table: the new one is a copy with one
	 * 64-bit code descriptor more, whose selector is the old size. */
	subl	$8, %esp
	sgdt	(%esp)
	movzwl	(%esp), %ecx
	incl	%ecx
	andl	$~7, %ecx
	movl	2(%esp), %esi

	/* Its place on the stack, 16-byte aligned, below the arguments with
	 * room for the appended descriptor too. */
	subl	%ecx, %esp
	subl	$8, %esp
	andl	$-16, %esp
	movl	%esp, %edi
	movl	$CODE64_LOW, (%edi, %ecx)
	movl	$CODE64_HIGH, 4(%edi, %ecx)

	/* Below it the table pointer (limit, base) and then the selector
	 * word: limit and base load the table, base and selector later make
	 * the far pointer into 64-bit code. */
	pushw	%cx
	pushl	%edi
	leal	7(%ecx), %eax
	pushw	%ax
	shrl	$2, %ecx			/* in double words: whole descriptors */
	rep movsl
	lgdt	(%esp)

	call	1f
1:	popl	%ebp
	/* Both tables' pointers, for the thunk. */
	sgdt	(extended_gdt_pointer - 1b)(%ebp)
	movl	-8(%edx), %eax
	movl	%eax, (firmware_gdt_pointer - 1b)(%ebp)
	movl	-4(%edx), %eax
	movl	%eax, (firmware_gdt_pointer + 4 - 1b)(%ebp)
	movb	$0, (firmware_is_64bit - 1b)(%ebp)
	leal	(mixed_mode_far_pointer - 1b)(%ebp), %eax
	addl	%eax, (%eax)
	movw	%cs, 4(%eax)

	/* Paging off, whatever the firmware had: CR3 is about to change. */
	movl	%cr0, %eax
	btrl	$CR0_PG, %eax
	movl	%eax, %cr0

	/* The identity map of [0, 4 GiB): four level-2 tables of 2 MiB
	 * pages, then the level-3 and the level-4 table. Only the low halves
	 * are written; the high halves are zero in the cleared data. */
	leal	(mixed_mode_page_tables - 1b)(%ebp), %edi
	movl	$LARGE_PAGE, %eax
	movl	$2048, %ecx
2:	movl	%eax, (%edi)
	addl	$0x200000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	2b
	leal	(TABLE - 0x4000)(%edi), %eax
	movl	$4, %ecx
3:	movl	%eax, (%edi)
	addl	$0x1000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	3b
	leal	-32(%edi), %eax		/* the level-3 table */
	leal	0x1000(%eax), %ecx	/* the level-4 table */
	orl	$TABLE, %eax
	movl	%eax, (%ecx)
	movl	%ecx, %cr3

	movl	(%edx), %edi		/* handle */
	movl	4(%edx), %esi		/* system table */
	call	enable_long_mode

	/* Into 64-bit code through base field and selector word. */
	leal	(mixed_mode_enter64 - 1b)(%ebp), %eax
	movl	%eax, 2(%esp)
	movl	%ebx, %edx		/* block */
	ljmpl	*2(%esp)
	.size mixed_mode_enter, . - mixed_mode_enter

/*
 * enable_long_mode: CR3 holds our level-4 table. PAE, then EFER.LME, then
 * paging on, which makes long mode active; interrupts stay off from here,
 * since the firmware's 32-bit interrupt table is no use in long mode.
 * Takes %eax, %ecx and %edx.
 */
	.globl enable_long_mode
	.type enable_long_mode, @function
enable_long_mode:
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME, %eax
	wrmsr
	cli
	movl	%cr0, %eax
	btsl	$CR0_PG, %eax
	movl	%eax, %cr0
	ret
	.size enable_long_mode, . - enable_long_mode

/*
 * mixed_mode_thunk32: reached by mixed_mode_call's far call, in the
 * firmware's code segment. %edi = the function, %esi, %edx, %ecx, %eax,
 * %ebx = arguments 1 to 5, %ebp = mixed_mode_call's frame, whose caller
 * left arguments 6 to 8 at 16, 24 and 32 above it.
 *
 * The function runs on the firmware's own descriptor table. A call that
 * does not come back (Exit) leaves the firmware running on, and the
 * extended table lies on stack it will soon write over: a table in force
 * there would take the firmware down at its next interrupt.
 */
	.globl mixed_mode_thunk32
	.type mixed_mode_thunk32, @function
mixed_mode_thunk32:
	pushl	32(%ebp)
	pushl	24(%ebp)
	pushl	16(%ebp)
	pushl	%ebx
	pushl	%eax
	pushl	%ecx
	pushl	%edx
	pushl	%esi
	call	1f			/* the firmware keeps EBP */
1:	popl	%ebp

	/* Out of long mode: paging off, then EFER.LME off. */
	movl	%cr0, %eax
	btrl	$CR0_PG, %eax
	movl	%eax, %cr0
	movl	$MSR_EFER, %ecx
	rdmsr
	btrl	$EFER_LME, %eax
	wrmsr

	lgdt	(firmware_gdt_pointer - 1b)(%ebp)
	call	*%edi
	movl	%eax, %edi		/* the status */
	lgdt	(extended_gdt_pointer - 1b)(%ebp)
	call	enable_long_mode
	addl	$32, %esp
	movl	%edi, %eax
	lretl
	.size mixed_mode_thunk32, . - mixed_mode_thunk32

	.code64
/*
 * The 64-bit side of mixed_mode_enter. A mode switch leaves the upper
 * halves of the registers undefined; the stack, the handle, the system
 * table and the block all lie below 4 GiB, so their low halves are them.
 */
mixed_mode_enter64:
	movl	%esp, %esp
	movl	%edi, %edi
	movl	%esi, %esi
	movl	%edx, %edx
	andq	$-16, %rsp
	call	efi_stub_entry
	ud2
	.size mixed_mode_enter64, . - mixed_mode_enter64

/*
 * u32 mixed_mode_call(function, a1 ... a8): the function's 32-bit status.
 * Each argument travels as its low half. The callee-saved registers are
 * kept here, R12 to R15 too: 32-bit code cannot reach them, but the
 * processor leaves R8 to R15 undefined after a trip through legacy
 * protected mode, which the thunk takes.
 */
	.globl mixed_mode_call
	.type mixed_mode_call, @function
mixed_mode_call:
	pushq	%rbp
	movl	%esp, %ebp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movl	%r8d, %eax
	movl	%r9d, %ebx
	lcalll	*mixed_mode_far_pointer(%rip)
	movl	%esp, %esp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size mixed_mode_call, . - mixed_mode_call

/*
 * The far pointer to mixed_mode_thunk32 {32-bit offset, selector}. The
 * image holds the thunk's distance from here and no selector;
 * mixed_mode_enter adds where this lies and the firmware's code selector.
 */
	.data
	.balign 8
	.globl mixed_mode_far_pointer
	.type mixed_mode_far_pointer, @object
mixed_mode_far_pointer:
	.long	mixed_mode_thunk32 - mixed_mode_far_pointer
	.word	0
	.size mixed_mode_far_pointer, . - mixed_mode_far_pointer

/* Four level-2 tables, the level-3 and the level-4 table, in the data the
 * handover entries clear and the PE loader zeroes. */
	.bss
	.balign 4096
	.globl mixed_mode_page_tables
	.type mixed_mode_page_tables, @object
mixed_mode_page_tables:
	.skip	0x6000
	.size mixed_mode_page_tables, . - mixed_mode_page_tables

/* The firmware's descriptor-table pointer and ours, as SGDT stores them. */
	.balign 8
firmware_gdt_pointer:
	.skip	8
extended_gdt_pointer:
	.skip	8

	.section .note.GNU-stack, "", @progbits
