#!/usr/bin/env bash
# The main job on a built tree: boot the boot image in QEMU (QEMU's own loader
# on SeaBIOS, through the 16-bit setup program) and print the test kernel's
# report, then
# play the module scenarios in the module host; each ends in a verdict line,
# and a summary of the verdicts ends the run.
#
#   demo.sh BUILD [--no-boot] [SCENARIO.tavik...]
#
# Without SCENARIO files it plays every scenario of tests/modules/scenarios.
# The status is 0 only when everything passed.
set -uo pipefail
build=${1:?usage: demo.sh BUILD [--no-boot] [SCENARIO.tavik...]}
shift
boot=1
if [ "${1:-}" = --no-boot ]; then
  boot=0
  shift
fi
here=$(cd "$(dirname "$0")/.." && pwd)
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=("$here"/tests/modules/scenarios/*.tavik)

verdicts=()
passed=0
failed=0
# record WHAT VERDICT: prints the verdict line and keeps it for the summary.
record() {
  echo "$1: $2"
  verdicts+=("$1: $2")
  if [ "$2" = passed ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

if [ $boot -eq 1 ]; then
  what="boot (QEMU's -kernel on SeaBIOS, 16-bit setup program)"
  image=$build/bootimage
  initrd=$build/tests/system/initrd.bin
  echo "Booting $image in QEMU (TCG): qemu-system-x86_64 -kernel, through the 16-bit setup program."
  if [ ! -f "$image" ] || [ ! -f "$initrd" ]; then
    record "$what" "FAILED (no boot image or RAM disk in $build: build the tree first)"
  else
    echo "Serial output (the setup program's and the decompressor's messages, then the test kernel's report):"
    log=$(mktemp)
    qemu_err=$(mktemp)
    # The test kernel leaves QEMU through isa-debug-exit; its report says whether it passed.
    # --foreground keeps QEMU in this script's process group, so whoever ends
    # the run (Ctrl-C, a test's clean-up) ends QEMU with it.
    timeout --foreground 120 qemu-system-x86_64 -machine pc -accel tcg -m 512M -cpu qemu64 -display none -vga std \
      -monitor none -parallel none -nic none -no-reboot -serial "file:$log" \
      -device isa-debug-exit,iobase=0xf4,iosize=0x04 -kernel "$image" -initrd "$initrd" \
      -append "earlyprintk=serial,ttyS0,115200" </dev/null 2>"$qemu_err"
    tr -d '\r' <"$log"
    if grep -q '^result=pass' <(tr -d '\r' <"$log"); then
      record "$what" "passed"
    else
      cat "$qemu_err" >&2
      record "$what" "FAILED (the kernel's report does not end in result=pass)"
    fi
    rm -f "$log" "$qemu_err"
  fi
fi

# The modules: each scenario loads the real module files into the module host
# and drives them against chip models.
for scenario in "${scenarios[@]}"; do
  name=$(basename "$scenario" .tavik)
  echo
  echo "== Module scenario $name"
  "$build/host/tavik/cli/tavik-host" --quiet --echo run "$scenario"
  status=$?
  if [ $status -eq 0 ]; then record "scenario $name" "passed"; else record "scenario $name" "FAILED (status $status)"; fi
done

echo
echo "== Summary"
printf '%s\n' "${verdicts[@]}"
echo "run: $passed passed, $failed failed"
[ $failed -eq 0 ]
