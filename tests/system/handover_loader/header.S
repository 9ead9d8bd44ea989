/*
 * The handover loader's headers: its code and data lie at file offset and
 * RVA 0x1000 (loader.ld); the boot image comes to it as QEMU's RAM disk.
 */
#include "uefi_app_header.inc"

	.section .header, "a"
	uefi_app_header efi_entry, (__image_end-0x1000), __image_end, 0x1000, 0x1000, 0x7fffffff

	.section .note.GNU-stack, "", @progbits
