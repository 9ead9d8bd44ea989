/* Stand-in for the real-mode setup program: the bytes from file offset 0x200
 * to the end of the 0x27 setup sectors. The image tool writes the setup
 * header (0x200-0x26b), the compatibility record (0x4000) and the release
 * string (0x4500) over it; the code at 0x26c only halts. Replace this file
 * with the setup program's build when it lands. */
	.code16
	.section .setup, "ax"
setup_base:
	.org setup_base + (0x26c - 0x200)
standin_setup_entry:
	cli
1:	hlt
	jmp 1b

	/* The setup program refuses to run without its 32-bit signature. */
	.org setup_base + (0x4678 - 0x200)
	.long 0x5a5aaa55
	.org setup_base + (0x5000 - 0x200)

	.section .note.GNU-stack, "", @progbits
