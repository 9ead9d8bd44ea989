#!/usr/bin/env bash
# The main job on a built tree: boot the boot image in QEMU (GRUB on SeaBIOS,
# the plain boot-protocol command) and print the test kernel's report.
set -euo pipefail
build=$1
iso=$build/tests/system/grub.iso
if [ ! -f "$iso" ]; then
  echo "no GRUB image at $iso: build the tree first" >&2
  exit 1
fi
echo "Booting $build/bootimage in QEMU (TCG): GRUB on SeaBIOS, 32-bit entry."
echo "Serial output (the decompressor's messages, then the test kernel's report):"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The test kernel leaves QEMU through isa-debug-exit; its report says whether it passed.
status=0
timeout 120 qemu-system-x86_64 -machine pc -accel tcg -m 512M -cpu qemu64 -display none -vga std \
  -monitor none -parallel none -nic none -no-reboot -serial "file:$log" \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 -cdrom "$iso" -boot d </dev/null || status=$?
tr -d '\r' <"$log"
if grep -q '^result=pass' <(tr -d '\r' <"$log"); then
  echo "The kernel booted and its checks passed."
else
  echo "The boot failed." >&2
  exit 1
fi

# The modules: each scenario loads the real module files into the module host
# and drives them against chip models.
here=$(cd "$(dirname "$0")/.." && pwd)
for scenario in "$here"/tests/modules/scenarios/*.tavik; do
  echo
  echo "== Module scenario $(basename "$scenario" .tavik)"
  "$build/host/tavik/cli/tavik-host" --quiet --echo run "$scenario"
done
