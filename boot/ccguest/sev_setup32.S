/*
 * The 32-bit entry's SEV routines: where the encryption bit sits, the proof
 * that it is right, and the #VC handler that answers CPUID in an SEV-ES
 * guest while entry32 runs (no GHCB page exists yet: the GHCB MSR protocol
 * carries one register per request).
 *
 * Like every routine entry32 calls, cbit_position32 and cbit_verify32 keep
 * %ebx, %esi, %edi and %ebp. Data is reached relative to where the code
 * runs: the image is position-independent.
 */
#define MSR_GHCB		0xc0010130
#define MSR_SEV_STATUS		0xc0010131
#define LEAF_EXT_MAX		0x80000000
#define LEAF_SEV		0x8000001f
#define EXIT_CPUID		0x72
#define GHCB_CPUID_REQ		0x004
#define GHCB_CPUID_RESP		0x005
#define GHCB_TERMINATE_GENERAL	0x100	/* reason set 0, code 0 */
#define CR0_PG_PE		0x80000001

	.code32
	.text

/* cbit_position32: the encryption bit's position, or 0 without SEV. */
	.globl cbit_position32
	.type cbit_position32, @function
cbit_position32:
	pushl	%ebx

	movl	$LEAF_EXT_MAX, %eax
	cpuid
	cmpl	$LEAF_SEV, %eax
	jb	.Lno_sev

	movl	$LEAF_SEV, %eax
	xorl	%ecx, %ecx
	cpuid
	btl	$1, %eax
	jnc	.Lno_sev
	movl	%ebx, %eax
	andl	$0x3f, %eax
	movl	%eax, %ebx

	movl	$MSR_SEV_STATUS, %ecx
	rdmsr
	btl	$0, %eax
	jnc	.Lno_sev
	movl	%ebx, %eax
	popl	%ebx
	ret
.Lno_sev:
	xorl	%eax, %eax
	popl	%ebx
	ret
	.size cbit_position32, . - cbit_position32

/*
 * cbit_verify32: a random word written with paging off must read back the
 * same through the 4 GiB map in CR3, which carries the encryption bit;
 * otherwise the bit is not what the processor uses, and we stop for good.
 */
	.globl cbit_verify32
	.type cbit_verify32, @function
cbit_verify32:
	pushl	%ebx
	pushl	%esi
	call	1f
1:	popl	%ebx
	cmpl	$0, (sev_status_value - 1b)(%ebx)
	je	3f

2:	rdrand	%eax
	jnc	2b
2:	rdrand	%edx
	jnc	2b
	movl	%eax, (cbit_probe_word - 1b)(%ebx)
	movl	%edx, (cbit_probe_word + 4 - 1b)(%ebx)

	movl	%cr0, %esi
	movl	$CR0_PG_PE, %ecx
	movl	%ecx, %cr0
	cmpl	%eax, (cbit_probe_word - 1b)(%ebx)
	jne	.Lcbit_mismatch
	cmpl	%edx, (cbit_probe_word + 4 - 1b)(%ebx)
	jne	.Lcbit_mismatch
	movl	%esi, %cr0
3:	popl	%esi
	popl	%ebx
	ret
.Lcbit_mismatch:
	hlt
	jmp	.Lcbit_mismatch
	.size cbit_verify32, . - cbit_verify32

/*
 * ghcb_msr_cpuid32: one register of a CPUID leaf through the GHCB MSR.
 * In: %eax register index (0 EAX, 1 EBX, 2 ECX, 3 EDX), %edx leaf.
 * Out: %eax 0 and %edx the value, or %eax -1. Changes %ecx.
 */
	.globl ghcb_msr_cpuid32
	.type ghcb_msr_cpuid32, @function
ghcb_msr_cpuid32:
	shll	$30, %eax
	orl	$GHCB_CPUID_REQ, %eax
	movl	$MSR_GHCB, %ecx
	wrmsr
	vmgexit
	rdmsr
	andl	$0x3fffffff, %eax	/* bits 31:30 echo the register */
	cmpl	$GHCB_CPUID_RESP, %eax
	jne	1f
	xorl	%eax, %eax
	ret
1:	movl	$-1, %eax
	ret
	.size ghcb_msr_cpuid32, . - ghcb_msr_cpuid32

/*
 * vc_handler32: the processor enters with the exit code pushed as the error
 * code and every register as the CPUID left it. The four answers replace the
 * saved EAX to EDX; the return skips the two bytes of CPUID.
 */
#define FRAME_EDX	0
#define FRAME_ECX	4
#define FRAME_EBX	8
#define FRAME_EAX	12
#define FRAME_EXIT_CODE	16

	.globl vc_handler32
	.type vc_handler32, @function
vc_handler32:
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx

	cmpl	$EXIT_CPUID, FRAME_EXIT_CODE(%esp)
	jne	.Lvc32_fail
	movl	FRAME_EAX(%esp), %ebx		/* the leaf */

	.irp reg, 0, 1, 2, 3
	movl	$\reg, %eax
	movl	%ebx, %edx
	call	ghcb_msr_cpuid32
	testl	%eax, %eax
	jnz	.Lvc32_fail
	movl	%edx, (FRAME_EAX - 4 * \reg)(%esp)
	.endr

	/* Whatever answers must not deny SEV while we rely on it. */
	cmpl	$LEAF_EXT_MAX, %ebx
	jne	1f
	cmpl	$LEAF_SEV, FRAME_EAX(%esp)
	jb	.Lvc32_fail
1:	cmpl	$LEAF_SEV, %ebx
	jne	2f
	btl	$1, FRAME_EAX(%esp)
	jnc	.Lvc32_fail
2:
	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp			/* the exit code */
	addl	$2, (%esp)			/* past CPUID */
	iret

.Lvc32_fail:
	movl	$MSR_GHCB, %ecx
1:	movl	$GHCB_TERMINATE_GENERAL, %eax
	xorl	%edx, %edx
	wrmsr
	vmgexit
	hlt
	jmp	1b
	.size vc_handler32, . - vc_handler32

	.section .note.GNU-stack, "", @progbits
