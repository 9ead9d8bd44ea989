#!/usr/bin/env bash
# Builds and runs every benchmark and prints each ratio on one line: a median
# cost over the median cost of a reference measured in the same run. The
# Google benchmarks run pinned to one processor with their repetitions
# interleaved; the QEMU boots (legacy and UEFI) alternate with their
# firmware's floor. The full reports go to $BUILD_DIR/bench/logs/. BENCH_CPU
# picks the processor (default: the last one).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
cpu=${BENCH_CPU:-$(($(nproc) - 1))}
benches=(unpack decoder ne8390 dummy)

cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${benches[@]/#/bench_}" >/dev/null
mkdir -p "$build/bench/logs"
for b in "${benches[@]}"; do
  log=$build/bench/logs/$b.log
  if ! taskset -c "$cpu" "$build/bench/$b/bench_$b" --benchmark_enable_random_interleaving=true >"$log" 2>&1; then
    echo "$b: failed, see $log"
    continue
  fi
  grep '^ratio: ' "$log" | sed "s/^ratio: /$b: /"
done

# The QEMU boots, each against its firmware's floor.
for boot in "legacy_boot:SeaBIOS" "uefi_boot:OVMF"; do
  name=${boot%%:*}
  log=$build/bench/logs/$name.log
  if cmake --build "$build" --target "bench_$name" >"$log" 2>&1; then
    sed -n "s/^ *ratio: */$name: bootimage to the kernel report \/ ${boot#*:} floor  /p" "$log"
  else
    echo "$name: failed, see $log"
  fi
done

log=$build/bench/logs/initrd_read.log
if cmake --build "$build" --target bench_initrd_read >"$log" 2>&1; then
  sed -n 's/^ratio: \([0-9.]*\) (\(.*\))$/initrd_read: \2  \1/p' "$log"
else
  echo "initrd_read: failed, see $log"
fi
