#!/usr/bin/env bash
# The main job on a built tree: what the system can do so far.
set -euo pipefail
build=$1
echo "Freestanding boot objects:"
size "$build/boot/boot_all.o"
