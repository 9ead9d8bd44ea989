#!/usr/bin/env bash
# Builds only what the main job uses (the target demo_inputs: the boot image,
# its RAM disk, the module host and the modules; no tests, fuzz targets or
# benchmarks), then runs the main job: the boot in QEMU and the module
# scenarios, ending in a summary. The build's output goes to a log that is
# shown only when the build fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
build=${BUILD_DIR:-$here/build}
log=$build/run-build.log
mkdir -p "$build"
echo "build: configuring and building what the run uses in $build (output in $log)"
if ! { cmake -S "$here" -B "$build" -G Ninja && cmake --build "$build" --target demo_inputs -j"$(nproc)"; } >"$log" 2>&1; then
  echo "build: failed; the end of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
echo "build: done"
exec "$here/scripts/demo.sh" "$build"
