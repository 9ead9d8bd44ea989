#!/usr/bin/env bash
# The boot image has no library beneath it: its objects may refer to nothing
# that they do not define themselves, and must carry no static constructors.
# The decompressor runs with SSE off, so no instruction may name a vector or
# mask register either; and no copy or fill may go byte by byte through a
# string instruction.
set -euo pipefail
obj=$1
# The image's linker script defines where the image begins and where its
# page-table pool and last page lie; the entry code and the page tables use them.
linker_script_symbols='^(_GLOBAL_OFFSET_TABLE_|_head|pgtable_pool_area|last_page_area|boot_stack_bottom|boot_stack_end)$'
undef=$(nm -u "$obj" | awk '{print $2}' | grep -v -E "$linker_script_symbols" || true)
if [ -n "$undef" ]; then
  echo "undefined references in the boot objects:"; echo "$undef"; exit 1
fi
if readelf -S "$obj" | grep -q -E '\.init_array|\.ctors'; then
  echo "static constructors in the boot objects"; exit 1
fi
vector=$(objdump -d --no-show-raw-insn "$obj" | grep -E '%([xyz]mm[0-9]|mm[0-7]\b|k[0-7]\b)' || true)
if [ -n "$vector" ]; then
  echo "vector instructions in the boot objects:"; echo "$vector" | head -20; exit 1
fi
# An emulator steps through the byte-wide string moves and fills one byte at
# a time: copies and fills go by words (the library's rep movsq and rep stosq).
bytewise=$(objdump -d --no-show-raw-insn "$obj" | grep -E 'rep[a-z]* +(movsb|stos +%al,)' || true)
if [ -n "$bytewise" ]; then
  echo "byte-wide string moves or fills in the boot objects:"; echo "$bytewise" | head -20; exit 1
fi
echo "1 passed, 0 failed"
