#!/usr/bin/env bash
# boot/lib holds what the boot stages share: it may include its own headers,
# include/ and the system's, but no stage folder (setup, decompressor,
# efistub, ccguest) nor the image's, or the include graph would run both
# ways again.
set -euo pipefail
lib=${1:?usage: check-boot-lib.sh BOOT_LIB_DIR}
# Either spelling reaches a stage: boot/ is on the include path for <...> as
# for "...", and a path that climbs out of boot/lib lands beside it.
include='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]'
found=$(grep -HnE "${include}((setup|decompressor|efistub|ccguest|image)/|[^\">]*\.\./)" \
  "$lib"/*.h "$lib"/*.cpp "$lib"/*.S 2>/dev/null || true)
if [ -n "$found" ]; then
  echo "boot/lib includes a stage's folder:"; echo "$found"; exit 1
fi
echo "1 passed, 0 failed"
