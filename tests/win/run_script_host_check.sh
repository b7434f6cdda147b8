#!/bin/bash
# Runs the script host on one script and checks its exit status and a text in its output:
#
#   run_script_host_check.sh WINE HOST SCRIPT STATUS TEXT [ARGUMENTS ...]
set -uo pipefail
wine=${1:?wine}
host=${2:?script host}
script=${3:?script}
expected=${4:?exit status}
text=${5:?text}
shift 5
export WINEDEBUG=${WINEDEBUG:--all}
output=$("$wine" "$host" "$script" "$@" 2>&1)
status=$?
echo "$output"
[ "$status" = "$expected" ] || { echo "FAIL: exit status $status, not $expected" >&2; exit 1; }
grep -qF -- "$text" <<<"$output" || { echo "FAIL: no '$text' in the output" >&2; exit 1; }
