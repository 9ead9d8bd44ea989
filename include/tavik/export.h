// Exports of a module, published to the host at load. Each export gets its own ___ksymtab+NAME,
// ___kcrctab+NAME and ___kflagstab+NAME section so that the module linker
// script can sort the tables by name; __ksymtab_strings keeps source order.
#pragma once
#include "tavik/crc.h"

#define TAVIK_PUBLISH(sym)                                                                 \
  extern "C" {                                                                             \
  __attribute__((section("___kcrctab+" #sym), used, aligned(4))) static const u32 __crc_##sym asm("__crc_" #sym) = \
      TAVIK_SYMBOL_CRC(sym);                                                                \
  }                                                                                        \
  asm(".pushsection \"___ksymtab+" #sym "\",\"a\",@progbits\n\t.balign 4\n"                \
      "__ksymtab_" #sym ":\n\t.long " #sym " - .\n\t.long __kstrtab_" #sym " - .\n"       \
      "\t.long __kstrtabns_" #sym " - .\n\t.popsection\n"                                  \
      "\t.pushsection __ksymtab_strings,\"aMS\",@progbits,1\n"                             \
      "__kstrtab_" #sym ":\n\t.asciz \"" #sym "\"\n__kstrtabns_" #sym ":\n\t.asciz \"\"\n"     \
      "\t.popsection\n"                                                                    \
      "\t.pushsection \"___kflagstab+" #sym "\",\"a\",@progbits\n__flags_" #sym ":\n"     \
      "\t.byte 0\n\t.popsection")
