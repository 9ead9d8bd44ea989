/* The kernel-information block that boot loaders read through the setup
 * header's kernel_info_offset. Nothing in the image reads it. */
	.section .rodata.kernel_info, "a"
	.balign 4
	.globl kernel_info
kernel_info:
	.ascii "QeRd"
	.long kernel_info_fixed_end - kernel_info	/* size */
	.long kernel_info_end - kernel_info		/* size_total */
	.long 0x8000000a				/* setup_type_max */
kernel_info_fixed_end:
kernel_info_end:

	.section .note.GNU-stack, "", @progbits
