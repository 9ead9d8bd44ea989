#!/usr/bin/env bash
# Builds everything and runs every test (unit, module-host and QEMU boots),
# then builds the host-side code again with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs its tests there too. Each run fails,
# naming the process, when a test leaves one running (no_leftovers.py).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
build=${BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"$(nproc)"
leftovers=$here/scripts/no_leftovers.py
(cd "$build" && "$leftovers" ctest --output-on-failure -j"$(nproc)" --timeout 900)

# The boots use the same freestanding image in both builds, and the tests
# labelled plain_only map memory where the sanitizer runtime lives.
sanitize=${SANITIZE_BUILD_DIR:-$build-sanitize}
cmake -S "$here" -B "$sanitize" -G Ninja -DTAVIK_SANITIZE=ON >/dev/null
cmake --build "$sanitize" -j"$(nproc)"
cd "$sanitize"
UBSAN_OPTIONS=print_stacktrace=1 "$leftovers" ctest --output-on-failure -j"$(nproc)" --timeout 900 -LE 'system|plain_only'
