/*
 * Exception entry stubs of the 64-bit tables. Each lays out an
 * exception_frame on the stack (error code, then the general registers),
 * calls its handler with the frame and the error code, restores the
 * registers from the frame (a handler may change them, rip included) and
 * returns from the exception.
 */
	.code64
	.text

.macro EXCEPTION_STUB name, handler, push_error
	.globl \name
	.type \name, @function
\name:
	.if \push_error
	pushq	$0
	.endif
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rdi
	movq	15*8(%rsp), %rsi
	/*
	 * The processor's frame, the error code and fifteen registers leave
	 * the stack 8 off the 16-byte alignment the handlers are compiled for;
	 * RBP (callee-saved, and already in the frame) keeps the frame's place.
	 */
	movq	%rsp, %rbp
	andq	$-16, %rsp
	call	\handler
	movq	%rbp, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp
	iretq
	.size \name, . - \name
.endm

EXCEPTION_STUB page_fault_entry, boot_page_fault, 0
EXCEPTION_STUB nmi_entry, nmi_tally, 1
EXCEPTION_STUB vc_stub_early, vc_early_cpuid_handler, 0
EXCEPTION_STUB vc_stub_main, vc_boot_handler, 0

	.section .note.GNU-stack, "", @progbits
