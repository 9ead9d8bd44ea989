#!/usr/bin/env bash
# Runs the run script's main job (scripts/demo.sh) and checks how it ends:
# its exit status, a verdict line for each scenario in the summary, and the
# summary's last line.
#   check_summary.sh DEMO BUILD STATUS LAST_LINE [--no-boot] [SCENARIO.tavik...]
set -u
demo=$1 build=$2 want_status=$3 want_last=$4
shift 4
out=$("$demo" "$build" "$@" 2>&1)
status=$?
summary=$(printf '%s\n' "$out" | sed -n '/^== Summary$/,$p')
problem=""
[ "$status" = "$want_status" ] || problem="exit status $status, expected $want_status"
last=$(printf '%s\n' "$summary" | tail -n 1)
[ "$last" = "$want_last" ] || problem="last line '$last', expected '$want_last'"
for s in "$@"; do
  [ "$s" != --no-boot ] || continue
  name=$(basename "$s" .tavik)
  grep -Eq "^scenario $name: (passed|FAILED)" <<<"$summary" || problem="no verdict for $name in the summary"
done
if [ -n "$problem" ]; then
  printf '%s\n' "$out"
  echo "check_summary: $problem"
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
