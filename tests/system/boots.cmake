# The boots. Each runs on its own QEMU; ctest runs them side by side.
set(serial_cmdline "earlyprintk=serial,ttyS0,115200")
set(la57_bit "cr4=0x1000:0x1000")
set(no_la57_bit "cr4=0x1000:0")
# What the kernel finds on the legacy roads: the copy's descriptor table with
# null data selectors, an empty interrupt table, interrupts off, CR4 with no
# bit but PAE, MCE and LA57; after the 32-bit entry also its CR0 and task
# register, and its map of the first 4 GiB. No SEV under QEMU's emulator: no
# CC blob is handed on.
set(handoff --expect=cs=0x10 --expect=gdt_limit=0x2f --expect=data_selectors=0x0,0x0,0x0,0x0,0x0
  --expect=idt_limit=0x0 --expect=interrupts=0 --expect=direction=0 --expect-bits=cr4=0xffffffffffffef9f:0
  --expect=cc_blob=0x0)
set(handoff32 ${handoff} --expect=cr0=0x80050033 --expect=tr=0x20 --expect=entry_map_4g=whole)

# A real loader: GRUB's boot-protocol command enters at the 32-bit entry.
boot_test(grub_bios 300 --road grub-bios --expect-initrd-intact ${handoff32}
  "--expect=cmdline=BOOT_IMAGE=/boot/bootimage ${serial_cmdline} grub_boot" --expect=efi.signature=
  --expect-bits=${no_la57_bit} --expect-min=acpi_rsdp=1 --expect-bits=xloadflags=0x80:0)
# On OVMF GRUB leaves boot services itself and hands over the EFI memory map.
boot_test(grub_efi 180 --road grub-efi --expect-initrd-intact ${handoff32}
  --expect=efi.signature=EL64 --expect-min=efi.systab=1 --expect-min=efi.memmap_size=1 --expect-min=acpi_rsdp=1
  --expect=efi.memmap_table=none)

# The UEFI roads, through the stub. The kernel finds efi_info naming the
# firmware's system table and the final map inside the boot memory-map
# table, a Secure Boot state, the interrupt flag as the firmware left it
# when boot services ended (OVMF clears it) and the firmware's own page and
# descriptor tables, unless the paging depth was switched: then the stub's
# three-entry descriptor table (64-bit code 0x10, limit 0x17) and a top-level
# table below 4 GiB.
set(uefi_handoff --expect=efi.signature=EL64 --expect=efi.systab_signature=ok --expect=efi.memmap_table=ok
  --expect-min=secure_boot=1 --expect=interrupts=0 --expect=direction=0)
set(uefi_firmware_tables ${uefi_handoff} --expect-bits=${no_la57_bit} --expect-not=gdt_limit=0x17)
set(uefi_switched ${uefi_handoff} --expect-bits=${la57_bit} --expect=cs=0x10 --expect=gdt_limit=0x17
  --expect-max=cr3=0xffffffff)
# The PE roads: the stub's own block, in which only its four header values
# (loader type 0x21 among them), the command line and what later steps write
# are set; the image's header is not copied, so its alignment and flags stay 0.
set(pe_block --expect=hdr.type_of_loader=0x21 --expect=kernel_alignment=0x0 --expect=xloadflags=0x0)
# The handover roads: the loader's block, holding the header it copied.
set(handover_block --expect=kernel_alignment=0x200000 --expect=xloadflags=0x7f)

# efi=debug lets the stub's information messages through to the firmware's
# console, the serial port.
set(stub_debug "${serial_cmdline} efi=debug")

# OVMF publishes -initrd through LoadFile2, from which the stub loads it
# (and describes it in its table), and names it in the load options too.
# Without a TPM, a random-number device or Secure Boot, OVMF gives no
# measurement log, no seed and state 2.
boot_test(ovmf_kernel 180 --road ovmf-kernel --with-initrd --expect-initrd-intact --cmdline "${stub_debug} pe_road"
  "--expect=cmdline=${stub_debug} pe_road initrd=initrd" ${uefi_firmware_tables} ${pe_block}
  --expect=loadflags=0x2 "--expect-log=EFI stub: Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path"
  --expect=initrd_table=ok --expect=secure_boot=0x2 --expect=event_log=none --expect=random_seed=none)
boot_test(ovmf_esp 180 --road ovmf-esp --cmdline "${serial_cmdline} esp_road"
  "--expect=cmdline=${serial_cmdline} esp_road" ${uefi_firmware_tables} ${pe_block})
boot_test(grub_efi_handover 180 --road grub-efi-handover --expect-initrd-intact ${uefi_firmware_tables}
  "--expect=cmdline=BOOT_IMAGE=/boot/bootimage ${serial_cmdline} grub_handover" ${handover_block})
boot_test(ovmf_secure_boot 180 --road ovmf-secure --cmdline "${serial_cmdline} secure_road"
  "--expect=cmdline=${serial_cmdline} secure_road" ${uefi_firmware_tables} ${handover_block}
  --expect=secure_boot=0x3)

# OVMF's Shell starts the image from a FAT volume with the initrd= files:
# names on the image's volume, with "/" separators, and a last "initrd="
# that only the line's terminating 0 (which the Shell counts in the load
# options' size) follows: no file.
boot_test(ovmf_shell_one_initrd 180 --road ovmf-shell --volume "a.img=initrd" --initrd-of 0:a.img
  --expect-initrd-intact --cmdline "${stub_debug} initrd=\\a.img initrd="
  "--expect=cmdline=fs0:\\tavik.efi ${stub_debug} initrd=\\a.img initrd="
  "--expect-log=EFI stub: Loaded initrd from command line option" --expect=initrd_table=ok
  ${uefi_firmware_tables} ${pe_block})
# Two files, concatenated and measured as one RAM disk, beside a software
# TPM: the log the kernel gets walks, holds the stub's two PCR 9 events with
# the digests of the Shell's command line and of the RAM disk, and PCR 9
# replayed from it is the TPM's in every bank.
boot_test(ovmf_shell_two_initrds_tpm 180 --road ovmf-shell --volume "a.img=initrd dir/b.img=random:300K"
  --initrd-of 0:a.img --initrd-of 0:dir/b.img --expect-initrd-intact --tpm ${SWTPM}
  --cmdline "${stub_debug} initrd=/a.img initrd=dir/b.img" "--expect-log=EFI stub: Measured initrd data into PCR 9"
  --expect=event_log.format=2 ${uefi_firmware_tables} ${pe_block})
# The image on another volume: a name that is a device-path text takes its
# file from the volume it names, a bare name from the image's volume.
boot_test(ovmf_shell_other_volume 180 --road ovmf-shell --volume "a.img=initrd" --volume "b.img=random:5000"
  --image-volume 1 --initrd-of 0:a.img --initrd-of 1:b.img --expect-initrd-intact
  --cmdline "${serial_cmdline} initrd=PciRoot(0x0)/Pci(0x10,0x0)/\\a.img initrd=\\b.img" ${pe_block})
# Large RAM disks from the Shell's volume, read in 1 MiB pieces; the
# kernel's CRC-32 against the host's. The guest has room for the RAM disk in
# one piece wherever the random placement puts the kernel. One at a time:
# each holds its RAM disk in guest memory and its volume on disk.
foreach(size_memory 512M:2G 1G:4G)
  string(REPLACE ":" ";" size_memory ${size_memory})
  list(GET size_memory 0 size)
  list(GET size_memory 1 memory)
  boot_test(ovmf_shell_initrd_${size} 600 --road ovmf-shell --memory ${memory} --volume "big.img=random:${size}"
    --initrd-of 0:big.img --expect-initrd-intact --cmdline "${serial_cmdline} initrd=big.img" --boot-timeout 420
    --expect=initrd_table=ok)
  set_tests_properties(system.ovmf_shell_initrd_${size} PROPERTIES LABELS "system;large_initrd"
    RESOURCE_LOCK large_initrd)
endforeach()

# The kernel's 58 MiB buffer takes a random 2 MiB slot before the RAM disk
# is loaded: with 576 MiB and a 224 MiB -initrd most slots split the one
# free region that holds the RAM disk, which then goes in first and the
# kernel among what is left. Without that, about one boot in four still
# lands where the RAM disk fits beside the kernel (two of eight, measured),
# so the road boots four times: all four by chance about once in 250 runs.
# Its file is made for the run.
boot_test(ovmf_kernel_initrd_beside_kernel 480 --boots 4 --road ovmf-kernel --memory 576M --with-initrd
  --initrd-random 224M --expect-initrd-intact --cmdline ${serial_cmdline} --boot-timeout 90 --expect=initrd_table=ok
  ${uefi_firmware_tables})

# A TPM beside OVMF's -kernel: the load options as OVMF hands them over and
# the RAM disk it publishes through LoadFile2, measured and replayed.
boot_test(ovmf_kernel_tpm 180 --road ovmf-kernel --with-initrd --expect-initrd-intact --tpm ${SWTPM}
  --cmdline "${stub_debug} tpm_road" "--expect-log=EFI stub: Measured initrd data into PCR 9"
  --expect=event_log.format=2 ${uefi_firmware_tables})
# A random-number device gives OVMF its RNG protocol: 32 seed bytes.
boot_test(ovmf_rng 180 --road ovmf-kernel --device virtio-rng-pci --cmdline ${serial_cmdline}
  --expect=random_seed=32 ${uefi_firmware_tables})
# OVMF's Secure Boot build from the ESP: with keys generated for the test
# enrolled and the image signed with them, LoadImage accepts it and the PE
# entry finds Secure Boot on; with no keys (setup mode) it is off.
boot_test(ovmf_secure_own_keys 180 --road ovmf-secure-esp --cmdline "${stub_debug} own_keys"
  "--expect=cmdline=${stub_debug} own_keys" --expect=secure_boot=0x3
  "--expect-log=EFI stub: UEFI Secure Boot is enabled." ${uefi_firmware_tables} ${pe_block})
# The keys are in force: the same firmware and keys refuse the unsigned image.
boot_test(ovmf_secure_own_keys_unsigned 180 --road ovmf-secure-esp --secure-vars own-unsigned
  --cmdline ${serial_cmdline} "--expect-refused=from \\EFI\\BOOT\\BOOTX64.EFI: Access Denied")
boot_test(ovmf_secure_no_keys 180 --road ovmf-secure-esp --secure-vars plain --cmdline "${serial_cmdline} no_keys"
  "--expect=cmdline=${serial_cmdline} no_keys" --expect=secure_boot=0x2 ${uefi_firmware_tables} ${pe_block})
# A loader's own secure_boot value through the handover entry stays: our
# handover loader sets 1 where the stub would work out 2. The stub then
# loads the RAM disk OVMF still publishes (the image itself, which the
# loader came by that way) into the block.
boot_test(ovmf_loader_secure_boot 180 --road ovmf-loader --handover-loader ${HANDOVER_LOADER}
  --initrd ${BOOT_IMAGE_FILE} --expect-initrd-intact --cmdline "${serial_cmdline} our_loader"
  "--expect=cmdline=${serial_cmdline} our_loader initrd=initrd" --expect=secure_boot=0x1
  --expect=hdr.type_of_loader=0xff ${uefi_firmware_tables} ${handover_block})

# 32-bit OVMF (Debian's Secure Boot build, keys not enrolled) on a 64-bit
# processor: the stub enters long mode on an identity map of its own and
# calls the firmware through the mixed-mode thunk. With 6 GiB the firmware's
# map holds memory above 4 GiB, yet the kernel, its block, command line, RAM
# disk, memory map and the system table all lie below it. OVMF's descriptor
# table ends at 0x47: the stub's 64-bit code descriptor follows at 0x48. A
# boot takes a few seconds.
set(uefi32_handoff --memory 6G --boot-timeout 60 --expect-initrd-intact --expect=efi.signature=EL32
  --expect=efi.systab_signature=ok --expect=efi.memmap_table=ok --expect-min=secure_boot=1 --expect=interrupts=0
  --expect=direction=0 --expect=cs=0x48 --expect=gdt_limit=0x4f --expect-max=cr3=0xffffffff
  --expect-fits-below=phys_load=0x100000000 --expect-max=boot_params=0xfffff000 --expect-max=cmdline_addr=0xffffffff
  --expect-max=initrd_addr=0xffffffff --expect-max=efi.memmap=0xffffffff --expect-max=efi.systab=0xffffffff)
# OVMF's -kernel: its LoadImage refuses an x86-64 image, and its fallback
# calls the 32-bit handover entry.
boot_test(ovmf32_kernel 120 --road ovmf32-kernel --with-initrd --cmdline "${serial_cmdline} kernel32_road"
  "--expect=cmdline=${serial_cmdline} kernel32_road" ${uefi32_handoff} ${handover_block})
boot_test(grub_efi32_handover 120 --road grub-efi32-handover ${uefi32_handoff} ${handover_block}
  "--expect=cmdline=BOOT_IMAGE=/boot/bootimage ${serial_cmdline} grub_handover")
# The 32-bit PE entry the compatibility record names, started by our
# launcher with its own load options: the RAM disk comes from the ESP
# through the file protocols.
boot_test(ovmf32_compat 120 --road ovmf32-compat --with-initrd
  --cmdline "${serial_cmdline} initrd=\\initrd compat_road" "--expect=cmdline=${serial_cmdline} initrd=\\initrd compat_road"
  ${uefi32_handoff} ${pe_block} --expect=loadflags=0x2)
# The stub's Exit on 32-bit firmware (a RAM disk that is not there): the
# firmware runs on after it on its own descriptor table, not on the copy the
# stub left on stack the firmware now reuses. Its boot manager reports the
# failure and goes on to the disk's default boot option, which starts the
# launcher again without load options: the image's second 32-bit entry in
# one firmware session reaches the kernel.
boot_test(ovmf32_exit 180 --road ovmf32-compat --cmdline "${serial_cmdline} initrd=\\missing exit_road"
  --memory 6G --boot-timeout 90 "--expect-log=EFI stub: ERROR: efi_stub_entry() failed!"
  "--expect-log=BdsDxe: failed to start Boot0000" --expect=cmdline= --expect=efi.signature=EL32
  --expect=cs=0x48 --expect=gdt_limit=0x4f --expect=interrupts=0 ${pe_block})

# The paging depth: OVMF runs 4-level paging; on a processor with 5-level
# paging the stub switches up unless no5lvl.
boot_test(ovmf_cpu_max 180 --road ovmf-kernel --cpu max --cmdline ${serial_cmdline} ${uefi_switched})
boot_test(ovmf_no5lvl 180 --road ovmf-kernel --cpu max --cmdline "${serial_cmdline} no5lvl"
  ${uefi_firmware_tables})

# Placement: nokaslr takes the first suitable 2 MiB slot at or above 16 MiB
# in memory-map order and the link-time virtual offset; mem= keeps the
# physical placement in that order but still draws the virtual offset.
boot_test(ovmf_nokaslr 240 --boots 2 --road ovmf-kernel --cmdline "${serial_cmdline} nokaslr" --same phys_load
  --expect-min=phys_load=0x1000000 --expect=virt_offset=0x1000000 --expect-bits=loadflags=0x2:0 ${uefi_handoff})
boot_test(ovmf_randomised 300 --boots 4 --road ovmf-kernel --cmdline ${serial_cmdline}
  --distinct phys_load --distinct virt_offset --expect-bits=loadflags=0x2:0x2)
boot_test(ovmf_mem_limit 300 --boots 3 --road ovmf-kernel --cmdline "${serial_cmdline} mem=1G" --same phys_load
  --distinct virt_offset --expect-bits=loadflags=0x2:0x2)
# With 6 GiB (2 GiB below 4 GiB on this machine) a random slot lies above
# 4 GiB two times in three: boot until one does.
boot_test(ovmf_above_4g 600 --boots 12 --road ovmf-kernel --memory 6G --cmdline ${serial_cmdline}
  --until phys_load>=0x100000000)

# The 64-bit entry, from our loader, at both paging depths; a stale block.
boot_test(entry64_4level 180 --loader-args "entry=64 paging=4 sentinel setup_data=3 stale_cc_blob" --cmdline ${serial_cmdline}
  --expect=cmdline=${serial_cmdline} --expect=setup_data=0x1000,0x1001,0x1002 --expect=initrd_addr=0x0
  --expect=initrd_size=0x0 --expect-bits=${no_la57_bit} ${handoff} --expect=tr=0x0)
# A setup_data chain that loops back on itself: every walker stops in time.
boot_test(setup_data_loop 180 --loader-args "entry=64 setup_data=2 setup_data_loop" --cmdline ${serial_cmdline})
# Records shorter than their types, each followed by the rest of its type:
# the boot goes through, and the option ROM's is reported short, not read on.
boot_test(setup_data_short 180 --loader-args "entry=64 short_records" --cmdline ${serial_cmdline}
  --expect=setup_data=0x80000000,0x4,0x7,0x3 --expect=pci_rom.0=short --expect=pci_roms=1)
boot_test(entry64_5level 180 --cpu qemu64,+la57 --loader-args "entry=64 paging=5 load=0x2345000"
  --cmdline ${serial_cmdline} --expect-bits=${la57_bit} ${handoff})
# Entered with 4-level paging on a processor that has 5-level: the switch goes up.
boot_test(entry64_4level_up 180 --cpu qemu64,+la57 --loader-args "entry=64 paging=4" --cmdline ${serial_cmdline}
  --expect-bits=${la57_bit} ${handoff})
boot_test(entry64_5level_no5lvl 180 --cpu qemu64,+la57 --loader-args "entry=64 paging=5"
  --cmdline "${serial_cmdline} no5lvl" --expect-bits=${no_la57_bit} ${handoff})

# The 32-bit entry on processor variants: the switch goes up where it can.
# The later of the two memory-encryption words asks for it.
boot_test(cpu_la57 180 --cpu qemu64,+la57 --loader-args "entry=32 stale_cc_blob"
  --cmdline "${serial_cmdline} mem_encrypt=off mem_encrypt=on" --expect-bits=${la57_bit} ${handoff32}
  --expect-bits=xloadflags=0x80:0x80)
boot_test(cpu_la57_no5lvl 180 --cpu qemu64,+la57 --loader-args "entry=32" --cmdline "${serial_cmdline} no5lvl"
  --expect-bits=${no_la57_bit})
boot_test(cpu_no_rdrand_no_tsc 180 --cpu qemu64,-rdrand,-tsc --loader-args "entry=32" --cmdline ${serial_cmdline})
# Without SSE2 the 32-bit entry's processor check halts, before any console:
# the processor rests inside the entry code (its first 0x200 bytes).
boot_test(cpu_no_sse2 180 --cpu qemu64,-sse2 --loader-args "entry=32 load=0x1234000" --cmdline ${serial_cmdline}
  --expect-halted-in 0x1234000:0x1234200)
boot_test(cpu_max 180 --cpu max --loader-args "entry=32" --cmdline ${serial_cmdline})

# Memory sizes; with 8 GiB and the low 4 GiB kept out, the kernel lands above
# 4 GiB, where only the page-fault handler maps it.
boot_test(memory_4g 180 --memory 4G --loader-args "entry=64" --cmdline ${serial_cmdline})
boot_test(memory_8g_above_4g 180 --memory 8G --loader-args "entry=32"
  --cmdline "${serial_cmdline} memmap=4G$0x1000000" --expect-min=phys_load=0x101000000 ${handoff32})

# Options that steer the placement.
boot_test(nokaslr 240 --boots 2 --loader-args "entry=64 load=0x800000" --cmdline "${serial_cmdline} nokaslr"
  --expect=phys_load=0x1000000 --expect=virt_offset=0x1000000 --expect-bits=loadflags=0x2:0)
boot_test(memmap 180 --loader-args "entry=64" --cmdline "${serial_cmdline} memmap=256M$0x1000000"
  --expect-min=phys_load=0x11000000)
boot_test(mem_limit 240 --boots 4 --memory 4G --loader-args "entry=64" --cmdline "${serial_cmdline} mem=1G"
  --expect-fits-below=phys_load=0x40000000)
boot_test(initrd_kept 180 --with-initrd --loader-args "entry=64 initrd_at=0x4000000" --cmdline ${serial_cmdline}
  --expect-initrd-intact --expect=initrd_addr=0x4000000)

# Randomisation: several boots, each valid, not all alike.
boot_test(randomised 300 --boots 4 --cpu max --loader-args "entry=64" --cmdline ${serial_cmdline}
  --distinct phys_load --distinct virt_offset --expect-bits=loadflags=0x2:0x2)

# Unaccepted memory that a loader hands over in an EFI configuration table:
# the decompressor accepts the units the kernel will occupy, and only those.
# QEMU's emulator is neither a TDX nor an SEV-SNP guest. With nokaslr the
# kernel's memory starts at 16 MiB, unit 8: units 7 (just below), 40 and 63
# stay marked, as the kernel reads back; unit 8 cannot be accepted, and the
# boot stops. A table whose unit is no power of two is refused before
# anything is accepted.
set(unaccepted_loader "entry=64 load=0x800000 unaccepted")
boot_test(unaccepted_beside_kernel 180 --loader-args "${unaccepted_loader}=0x8000010000000080"
  --cmdline "${serial_cmdline} nokaslr" --expect=phys_load=0x1000000 --expect=efi.signature=EL64
  --expect=unaccepted.unit=0x200000 --expect=unaccepted.base=0x0 --expect=unaccepted.bitmap_bytes=0x8
  --expect=unaccepted.bitmap=8000000000010080)
boot_test(unaccepted_under_kernel 180 --loader-args "${unaccepted_loader}=0x8000000000000100"
  --cmdline "${serial_cmdline} nokaslr"
  "--expect-halt=\\r\\n\\r\\nCannot accept memory: unknown platform\\r\\n\\r\\n\\r\\n -- System halted")
boot_test(unaccepted_bad_unit 180 --loader-args "${unaccepted_loader}=0x100000 unaccepted_unit=0x3000"
  --cmdline "${serial_cmdline} nokaslr"
  "--expect-halt=\\r\\n\\r\\nInvalid unaccepted memory table\\r\\n\\r\\n\\r\\n -- System halted")

# A fatal stop is framed on the serial log and halts.
boot_test(fatal_stop 180 --loader-args "entry=64 efi_without_table" --cmdline ${serial_cmdline}
  "--expect-halt=\\r\\n\\r\\nEFI support advertised, but unable to locate system table.\\r\\n\\r\\n -- System halted")

# A machine too small for the image: the area it works in, init_size bytes
# from 16 MiB, ends past the end of its 18 MiB. QEMU's own loader runs the
# setup program, which says so from the BIOS's map before protected mode;
# entered at the 32-bit or 64-bit entry, the decompressor says so before it
# writes a byte there (QEMU logs no write where no memory is). Each then
# rests halted, and QEMU (-no-reboot) still runs: no reset.
set(too_small_setup "--expect-stop=Not enough memory: the boot image needs 0x"
  "--expect-stop= bytes of usable RAM from 0x1000000\\r\\n" --expect-no-stray-writes)
set(too_small "--expect-stop=\\r\\n\\r\\nNot enough memory: the boot image needs 0x"
  "--expect-stop= bytes of usable RAM from 0x1000000\\r\\n\\r\\n -- System halted" --expect-no-stray-writes)
boot_test(memory_too_small_setup 180 --road kernel --memory 18M --cmdline ${serial_cmdline} ${too_small_setup})
foreach(entry 32 64)
  boot_test(memory_too_small_entry${entry} 180 --memory 18M --loader-args "entry=${entry} load=0x800000"
    --cmdline ${serial_cmdline} ${too_small})
endforeach()

# A map longer than the block's table: our loader hands the RAM the image
# works in only in an E820 extension record after the table (which keeps
# the map's entries below 16 MiB). The check of the area reads the record
# and the boot goes on. The placement reads the table alone, finds no slot
# in it and leaves the kernel where the loader's address puts it.
boot_test(e820_extension_entry64 180 --with-initrd --loader-args "entry=64 e820_tail_at=0x1000000"
  --cmdline ${serial_cmdline} --expect-initrd-intact --expect=setup_data=0x1 --expect=phys_load=0x1400000
  "--expect-log=Physical KASLR disabled: no suitable memory region!")

# A setup_data record the tables the image was entered with do not map: the
# loader's (a hole at 256 MiB in its map), or the 32-bit entry's first
# 4 GiB (a record linked at 5 GiB). The check of the area reads it before
# the image has tables of its own: the fault stops the boot with a line that
# names the address, and the processor rests halted while QEMU (-no-reboot)
# still runs: no reset.
boot_test(setup_data_unmapped_entry64 180 --loader-args "entry=64 setup_data=1 setup_data_unmapped=0x10000000"
  --cmdline ${serial_cmdline} "--expect-stop=\\r\\n\\r\\nPage fault at 0x10000008 before the image's own page tables:\
 the loader's page tables do not map it\\r\\n\\r\\n -- System halted")
boot_test(setup_data_unmapped_entry32 180 --loader-args "entry=32 setup_data=1 setup_data_unmapped=0x140000000"
  --cmdline ${serial_cmdline} "--expect-stop=\\r\\n\\r\\nPage fault at 0x140000008 before the image's own page tables:\
 the 32-bit entry maps the first 4 GiB only\\r\\n\\r\\n -- System halted")

# A RAM disk where the image works. With 40 MiB QEMU's loader puts a 24 MiB
# RAM disk below the top of memory, from just under 16 MiB on: over the end
# of the area, where the image copies itself, and leaving no room for a
# randomised placement. The boot stops before the copy, naming both ranges,
# instead of handing over a RAM disk it overwrote; so it does from the
# 32-bit entry. A RAM disk under the kernel's output, with nokaslr, stops the
# boot before the kernel is unpacked over it. At the stop the RAM disk still
# holds the file's bytes: nothing was written over it first.
set(initrd_kept --expect-initrd-kept --expect-no-stray-writes)
boot_test(initrd_in_image_copy 180 --road kernel --memory 40M --with-initrd --initrd-random 24M
  --cmdline ${serial_cmdline} "--expect-stop=\\r\\n\\r\\nInitial RAM disk at 0x"
  "--expect-stop= lies where the boot image copies itself (0x" ${initrd_kept})
boot_test(initrd_in_image_copy_entry32 180 --with-initrd --loader-args "entry=32 load=0x800000 initrd_at=0x1600000"
  --cmdline ${serial_cmdline}
  "--expect-stop=Initial RAM disk at 0x1600000-0x170007a lies where the boot image copies itself (0x" ${initrd_kept})
boot_test(initrd_under_kernel 180 --with-initrd --loader-args "entry=64 load=0x800000 initrd_at=0x1100000"
  --cmdline "${serial_cmdline} nokaslr"
  "--expect-stop=Initial RAM disk at 0x1100000-0x120007a lies where the kernel is unpacked (0x1000000-0x" ${initrd_kept})
# Told a CRC-32 that is not the RAM disk's, the test kernel fails its report:
# the roads that hand a RAM disk rely on it to see one overwritten.
boot_test(initrd_told_other_crc 180 --with-initrd --loader-args "entry=64" --cmdline ${serial_cmdline}
  --tell-initrd-crc32 0 --expect=initrd_intact=bad --expect-result=fail)
# Under the default output but with room elsewhere, the RAM disk is no
# reason to stop: the placement puts the kernel clear of it.
boot_test(initrd_under_default_output 180 --with-initrd --loader-args "entry=64 load=0x800000 initrd_at=0x1100000"
  --cmdline ${serial_cmdline} --expect-initrd-intact --expect=initrd_addr=0x1100000 --expect-not=phys_load=0x1000000)
# GRUB's 16-bit commands on 23 MiB put the RAM disk under the kernel's
# default output, and the placement finds no other room for the kernel: the
# boot stops before unpacking over it.
boot_test(initrd_under_kernel_grub16 180 --road grub-bios16 --memory 23M
  "--expect-stop=Physical KASLR disabled: no suitable memory region!" "--expect-stop=Initial RAM disk at 0x"
  "--expect-stop= lies where the kernel is unpacked (0x1000000-0x" ${initrd_kept})

# The 16-bit setup program, started by QEMU's own loader (-kernel, the road
# most users try first) and by GRUB's 16-bit command, on SeaBIOS. The kernel
# sees the loader's header copied, the BIOS's memory sizes, the screen the
# setup program chose and described, and then the 32-bit entry's hand-off.
set(setup_header_copy --expect=hdr.header=HdrS --expect=hdr.version=0x20f --expect=hdr.setup_sects=0x27
  --expect-bits=loadflags=0x81:0x81 --expect-bios-memory --expect-min=e820_entries=3 --expect-min=acpi_rsdp=1
  --expect=efi.signature=)
set(text_80x25 --expect=screen.isVGA=0x1 --expect=screen.mode=0x3 --expect=screen.cols=80 --expect=screen.lines=25)
foreach(machine pc q35)
  boot_test(kernel_${machine} 180 --road kernel --machine ${machine} --with-initrd --cmdline ${serial_cmdline}
    --expect-initrd-intact --expect=cmdline=${serial_cmdline} ${handoff32} ${setup_header_copy} ${text_80x25}
    --expect=hdr.type_of_loader=0xb0 --expect=hdr.heap_end_ptr=0xfe00 --expect=hdr.vid_mode=0xffff
    --expect=edid.head=00ffffffffffff00 --expect=edd_entries=0)
endforeach()
boot_test(grub_bios16 300 --road grub-bios16 --expect-initrd-intact ${handoff32} ${setup_header_copy}
  "--expect=cmdline=BOOT_IMAGE=/boot/bootimage ${serial_cmdline} grub16_boot vga=ext"
  --expect=hdr.type_of_loader=0x72 --expect=hdr.vid_mode=0xfffe --expect=screen.lines=50)

# Video modes through the setup program: the VGA text modes, a VESA frame
# buffer, and the menu answered through the monitor's keyboard.
boot_test(vga_std_ext 180 --road kernel --cmdline "${serial_cmdline} vga=ext" --expect=hdr.vid_mode=0xfffe
  --expect=screen.cols=80 --expect=screen.lines=50 --expect=screen.points=8)
boot_test(vga_std_80x60 180 --road kernel --cmdline "${serial_cmdline} vga=0x0f07" --expect=hdr.vid_mode=0xf07
  --expect=screen.lines=60 --expect=screen.points=8)
boot_test(vga_std_vesa 180 --road kernel --cmdline "${serial_cmdline} vga=0x311" --expect=hdr.vid_mode=0x311
  --expect=screen.isVGA=0x23 --expect=screen.lfb_width=640 --expect=screen.lfb_height=480
  --expect=screen.lfb_depth=16 --expect=screen.lfb_linelength=1280 --expect=screen.colours=5,11,6,5,5,0,0,0
  --expect-min=screen.lfb_base=0x80000000 --expect-min=screen.lfb_size=0x10)
boot_test(vga_cirrus_normal 180 --road kernel --vga cirrus --cmdline "${serial_cmdline} vga=normal"
  --expect=hdr.vid_mode=0xffff ${text_80x25} --expect=edid.head=1313131313131313)
boot_test(vga_cirrus_vesa 180 --road kernel --vga cirrus --cmdline "${serial_cmdline} vga=0x311"
  --expect=screen.isVGA=0x23 --expect=screen.lfb_width=640 --expect=screen.lfb_depth=16
  --expect-min=screen.lfb_base=0x80000000)
boot_test(vga_ask 180 --road kernel --cmdline "${serial_cmdline} vga=ask" "--answer=Press <ENTER>=>ret"
  "--answer=additional modes: =>s c a n ret" "--answer=additional modes: =>1 ret"
  --expect=hdr.vid_mode=0x1 --expect=screen.lines=50)
boot_test(vga_ask_keep 180 --road kernel --vga cirrus --cmdline "${serial_cmdline} vga=ask"
  "--answer=Press <ENTER>=>spc" --expect=hdr.vid_mode=0xf04 ${text_80x25})

# EDD: three disks with MBR signatures of our own, the middle one without
# the boot flag; the count runs to the last disk that has it.
boot_test(edd 180 --road kernel --cmdline "${serial_cmdline} edd=on" --disk 0x11111111:boot --disk 0x22222222
  --disk 0x33333333:boot --expect=edd_entries=3 --expect=edd.0=0x80,0x30,0x7,0,15,63,512
  --expect=edd.2=0x82,0x30,0x7,0,15,63,512 --expect=edd_mbr_sig_entries=3 --expect=edd_mbr_sig.0=0x11111111
  --expect=edd_mbr_sig.1=0x22222222 --expect=edd_mbr_sig.2=0x33333333)

# A loader's stale memory where the setup program's zero-initialised data lie
# (here its sectors run on to 0x5a00 full of 0xa5): the entry clears them,
# and the boot goes on as on clean memory.
boot_test(kernel_stale_setup_data 180 --road kernel --dirty-setup-data 0xa5 --with-initrd --cmdline ${serial_cmdline}
  --expect-initrd-intact ${handoff32} --expect=hdr.header=HdrS --expect=hdr.setup_sects=0x2c --expect-bios-memory
  --expect-min=e820_entries=3 --expect=efi.signature= ${text_80x25} --expect=hdr.vid_mode=0xffff
  --expect=edid.head=00ffffffffffff00 --expect=edd_entries=0 --expect=edd_mbr_sig_entries=0)

# The machine state the setup program leaves at code32_start, seen where a
# copy's code32_start leads to a HLT: registers, selectors, descriptor
# tables, the task register, the interrupt controllers' masks.
boot_test(setup_jump_state 180 --road kernel --expect-jump-state --cmdline ${serial_cmdline})

# A processor without long mode: the setup program says why and stops.
foreach(cpu qemu32 qemu64,-lm)
  string(REPLACE "," "_" cpu_name ${cpu})
  boot_test(setup_cpu_${cpu_name} 180 --road kernel --cpu ${cpu} --cmdline ${serial_cmdline}
    "--expect-stop=This kernel requires an x86-64 CPU, but only detected an i686 CPU.\\r\\nUnable to boot - please use a kernel appropriate for your CPU.\\r\\n")
endforeach()

# A header that declares fewer setup sectors than the program has: the loader
# leaves the signature at 0x4678 behind, and the entry code stops in the first
# sector (at its own offsets, 0x26c up) before anything else runs. With one
# sector nothing but that sector is there to run.
foreach(sects 1 0x22)
  boot_test(setup_signature_missing_${sects} 180 --road kernel --setup-sects ${sects} --cmdline ${serial_cmdline}
    --expect-halted-in 0x26c:0x400)
endforeach()
# What the entry says there, through the BIOS's teletype, which SeaBIOS
# copies to the serial port. Its copy sends a BEL at once but holds back the
# last character it drew, so the BEL lands among the firmware's own last
# dots, ahead of the line rather than next to it.
boot_test(setup_signature_message 180 --road kernel --setup-sects 0x22 --bios-serial --cmdline ${serial_cmdline}
  "--expect-stop=\\x07" "--expect-stop=No setup signature found...\\r\\n")

# The screen through the stub under OVMF. OVMF drives the std VGA and
# bochs-display with a 1280x800 frame buffer of 32-bit pixels, blue first, at
# a 32-bit BAR (so the base's high half and capability bit 1 stay clear),
# ramfb with an 800x600 one in RAM, and virtio-gpu only through Blt, with no
# frame buffer to describe. It installs no EDID protocol: the stub writes
# 128 zeros. Each option ROM the firmware kept is found byte for byte.
set(SEABIOS_DIR /usr/share/seabios)
set(IPXE_QEMU_DIR /usr/lib/ipxe/qemu)
set(efifb_1280x800 --expect=screen.isVGA=0x70 --expect=screen.lfb_width=1280 --expect=screen.lfb_height=800
  --expect=screen.lfb_depth=32 --expect=screen.lfb_linelength=5120 --expect=screen.lfb_size=0x3e8000
  --expect=screen.colours=8,16,8,8,8,0,8,24 --expect=screen.capabilities=0x1
  --expect-min=screen.lfb_base=0x80000000 --expect-max=screen.lfb_base=0xffffffff --expect=edid.head=0000000000000000)
set(efifb_in_ram --expect=screen.isVGA=0x70 --expect=screen.lfb_width=800 --expect=screen.lfb_height=600
  --expect=screen.lfb_linelength=3200 --expect=screen.capabilities=0x1 --expect-max=screen.lfb_base=0x1fffffff)
boot_test(gop_vga 180 --road ovmf-kernel --vga none --device VGA --cmdline ${serial_cmdline} ${efifb_1280x800}
  --expect=pci_roms=1 --expect-rom=0000:00:01.0=${SEABIOS_DIR}/vgabios-stdvga.bin)
boot_test(gop_bochs_display 180 --road ovmf-kernel --vga none --device bochs-display --cmdline ${serial_cmdline}
  ${efifb_1280x800} --expect=pci_roms=1 --expect-rom=0000:00:01.0=${SEABIOS_DIR}/vgabios-bochs-display.bin)
boot_test(gop_ramfb 180 --road ovmf-kernel --vga none --device ramfb --cmdline ${serial_cmdline} ${efifb_in_ram}
  --expect=pci_roms=0)
boot_test(gop_virtio_gpu 180 --road ovmf-kernel --vga none --device virtio-gpu-pci --cmdline ${serial_cmdline}
  --expect=screen.isVGA=0x0 --expect=screen.lfb_base=0x0 --expect=screen.lfb_width=0
  --expect=screen.capabilities=0x0 --expect=edid.head=0000000000000000)
# Two outputs: OVMF makes every display a console output, so the first usable
# one in its handle order is described (ramfb's, whatever the order on the
# command line); a Blt-only one ahead of a frame buffer is passed over.
boot_test(gop_two_frame_buffers 180 --road ovmf-kernel --vga none --device VGA --device ramfb
  --cmdline ${serial_cmdline} ${efifb_in_ram})
boot_test(gop_blt_only_first 180 --road ovmf-kernel --vga none --device virtio-gpu-pci --device VGA
  --cmdline ${serial_cmdline} ${efifb_1280x800})

# video=efifb: words against OVMF's 30 std VGA modes (1280x800 current).
boot_test(efifb_mode 180 --road ovmf-kernel --cmdline "${serial_cmdline} video=efifb:mode=7"
  --expect=screen.lfb_width=1024 --expect=screen.lfb_height=768 --expect=screen.lfb_linelength=4096)
boot_test(efifb_resolution 180 --road ovmf-kernel --cmdline "${serial_cmdline} video=efifb:auto,1920x1080-bgr"
  --expect=screen.lfb_width=1920 --expect=screen.lfb_height=1080 --expect=screen.lfb_linelength=7680)
# The largest area: 2048x2048 beats 2560x1600.
boot_test(efifb_auto 180 --road ovmf-kernel --cmdline "${serial_cmdline} video=efifb:auto"
  --expect=screen.lfb_width=2048 --expect=screen.lfb_height=2048 --expect=screen.lfb_size=0x1000000)
# The list on the firmware's consoles (the serial port among them), its key
# typed on the serial port; the mode stays.
boot_test(efifb_list 180 --road ovmf-kernel --cmdline "${serial_cmdline} video=efifb:list"
  "--type-serial=Press any key to continue=>\\r" ${efifb_1280x800}
  "--expect-log=Available graphics modes are 0-29\\r\\n  * = current mode\\r\\n  - = unusable mode\\r\\n"
  "--expect-log=Mode   0 * : Resolution 1280x800-bgr\\r\\nMode   1   : Resolution 640x480-bgr\\r\\n"
  "--expect-log=Mode  29   : Resolution 2560x1600-bgr\\r\\n\\r\\nPress any key to continue (or wait 10 seconds)\\r\\n")

# Option ROMs: the std VGA's, a NIC's (iPXE's), one of our own, and a NIC's
# behind a PCI bridge at function 2 of its slot.
boot_test(option_roms 240 --road ovmf-kernel --cmdline ${serial_cmdline} --device e1000,addr=0x4
  --device pci-testdev,addr=0x5,romfile=${OWN_OPTION_ROM} --device pci-bridge,id=bridge1,chassis_nr=1,addr=0x6
  --device pci-testdev,bus=bridge1,addr=0x3.0,multifunction=on --device e1000,bus=bridge1,addr=0x3.2
  --expect=pci_roms=4 --expect-rom=0000:00:01.0=${SEABIOS_DIR}/vgabios-stdvga.bin
  --expect-rom=0000:00:04.0=${IPXE_QEMU_DIR}/efi-e1000.rom --expect-rom=0000:00:05.0=${OWN_OPTION_ROM}
  --expect-rom=0000:01:03.2=${IPXE_QEMU_DIR}/efi-e1000.rom)

# SMBIOS: the system-information product QEMU was given, found by the boot
# image's walk of OVMF's structure table (the test kernel runs it).
boot_test(smbios_product 180 --road ovmf-kernel --cmdline ${serial_cmdline} "--smbios=type=1,product=Tavik Board 7"
  "--expect=smbios.product=Tavik Board 7")
