/* Section order of a Tavik module file. Export tables are sorted by symbol
 * name; each relocation section follows the section it patches. Only the
 * module information written by the module finaliser (the .mod.o object) is kept. */
SECTIONS {
  .note.gnu.build-id 0 : { *(.note.gnu.build-id) }
  .note.Tavik 0 : { *(.note.Tavik) }
  __ksymtab 0 : ALIGN(8) { *(SORT(___ksymtab+*)) }
  __kcrctab 0 : ALIGN(4) { *(SORT(___kcrctab+*)) }
  __kflagstab 0 : { *(SORT(___kflagstab+*)) }
  __jump_table 0 : { *(__jump_table) }
  .altinstructions 0 : { *(.altinstructions) }
  __patchable_function_entries 0 : { *(__patchable_function_entries) }
  .text 0 : { *(.text .text.*) }
  .init.text 0 : { *(.init.text .init.text.*) }
  .altinstr_replacement 0 : { *(.altinstr_replacement) }
  .exit.text 0 : { *(.exit.text .exit.text.*) }
  .bss 0 : { *(.bss .bss.*) }
  .data 0 : { *(.data) }
  __dyndbg 0 : { *(__dyndbg) }
  .exit.data 0 : { *(.exit.data) }
  .init.data 0 : { *(.init.data) }
  .data..read_mostly 0 : { *(.data..read_mostly) }
  .static_call_sites 0 : { *(.static_call_sites) }
  .gnu.linkonce.this_module 0 : { *(.gnu.linkonce.this_module) }
  .rodata 0 : { *(.rodata .rodata.*) }
  __mcount_loc 0 : { *(__mcount_loc) }
  .smp_locks 0 : { *(.smp_locks) }
  .modinfo 0 : { *.mod.o(.modinfo) }
  __param 0 : { *(__param) }
  .retpoline_sites 0 : { *(.retpoline_sites) }
  .return_sites 0 : { *(.return_sites) }
  .call_sites 0 : { *(.call_sites) }
  __ksymtab_strings 0 : { *(__ksymtab_strings) }
  __versions 0 : { *(__versions) }
  .comment 0 : { *(.comment) }
  .note.GNU-stack 0 : { *(.note.GNU-stack) }
  /DISCARD/ : { *(.modinfo) *(.eh_frame) *(.note.gnu.property) }
}
