#!/usr/bin/env bash
# Links the protected-mode image with one extra object that holds an absolute
# address, and expects mkbootimage to refuse the result.
set -euo pipefail
mkbootimage=$1 ld=$2 cc=$3 script=$4 setup=$5 kernel=$6
shift 6
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '\t.section .data\n\t.globl absolute_pointer\nabsolute_pointer:\n\t.quad _head\n\t.section .note.GNU-stack,"",@progbits\n' > "$tmp/bad.S"
"$cc" -c -fpie "$tmp/bad.S" -o "$tmp/bad.o"
"$ld" -pie --no-dynamic-linker -z norelro -z noexecstack -z max-page-size=4096 --build-id=none \
  --hash-style=sysv -T "$script" -o "$tmp/bad.elf" "$@" "$tmp/bad.o"
if "$mkbootimage" assemble "$tmp/bad.elf" "$setup" "$kernel" "$tmp/bootimage" 2>"$tmp/err"; then
  echo "mkbootimage accepted an image with a dynamic relocation"; exit 1
fi
grep -q "carries dynamic relocations" "$tmp/err" || { cat "$tmp/err"; exit 1; }
echo "1 passed, 0 failed"
