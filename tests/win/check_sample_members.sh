#!/bin/bash
# Checks that every member of the control a sample uses (pelmora.Name, Pelmora1.Name) and every
# event it handles (procedures Pelmora_OnName or Pelmora1_OnName, C#'s pelmora.OnName +=) exists in the control's interface
# description, so that a sample that no test command can run (VBA, C#) does not rot:
#
#   check_sample_members.sh IDL SAMPLE ...
#
# A sample that uses no member or names no event handler fails too (the patterns missed it).
set -uo pipefail

idl=${1:?pelmora.idl}
shift
status=0
for sample in "$@"; do
  used=$(grep -oE '\b[Pp]elmora1?\.[A-Za-z]+' "$sample" | sed 's/.*\.//' | sort -u)
  members=$(grep -v '^On' <<<"$used")
  events=$({ grep '^On' <<<"$used"; grep -oE '\b[Pp]elmora1?_On[A-Za-z]+' "$sample" |
    sed 's/.*_//'; } | sort -u)
  if [ -z "$members" ] || [ -z "$events" ]; then
    echo "FAIL: $sample: no member or no event handler found" >&2
    status=1
    continue
  fi
  for name in $members; do
    if ! grep -qE "[[:space:]]$name[[:space:]]*[;(]" "$idl"; then
      echo "FAIL: $sample uses $name, which the control does not have" >&2
      status=1
    fi
  done
  for name in $events; do
    if ! grep -qE "void[[:space:]]+$name[[:space:]]*\(" "$idl"; then
      echo "FAIL: $sample handles $name, which the control does not fire" >&2
      status=1
    fi
  done
  echo "$(basename "$sample"): members" $members "; events" $events
done
exit "$status"
