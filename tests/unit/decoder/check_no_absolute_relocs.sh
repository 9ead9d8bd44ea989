#!/usr/bin/env bash
# The decoder's tables are reached through pointers filled at run time, so the
# image's decoder objects must hold no absolute address outside debug data.
set -euo pipefail
bad=0
for obj in "$@"; do
  found=$(readelf -rW "$obj" | awk '/^Relocation section/ { sec = $3 }
    /R_X86_64_(64|32|32S|16|8|RELATIVE)[[:space:]]/ { if (sec !~ /debug/) print sec, $3, $5 }')
  if [ -n "$found" ]; then
    echo "absolute relocations in $obj:"; echo "$found"; bad=1
  fi
done
[ $bad -eq 0 ] && echo "no absolute relocations in $# objects"
exit $bad
