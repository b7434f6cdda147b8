#!/usr/bin/env bash
# The progress line as a terminal shows it: a two-file YModem batch whose sender runs under
# script(1) on a pseudo-terminal 80 columns wide at 9600 bit/s (the receiver comes 1.5 s late)
# and, at the same time over a second null-modem and with the same two files (two sends of one
# file at once), one whose receiver runs on a terminal 40 columns wide at 38400 bit/s (the
# sender comes 1.5 s late). Every redraw of each capture is checked: it fits the width, it has
# the one layout of its width for the whole batch (80: protocol, file i/n, name, bytes done of
# the total, rate, time gone, ETA; 40: bytes done, rate, time gone, ETA), its rate is no more
# than the line carries, the last redraw shows the whole last file with the summary's mean
# rate (the receiver's last file counted once), and the summary counts its time from the
# peer's first answer and names a wait for it. The checks look at the shape of each field,
# never at a timing. The same checks run over the captures kept in fixtures/, so that a change
# of the line shows in review. Last, `pelmora demo` at 40 columns.
# Usage: cli_progress_test.sh PATH-TO-PELMORA [--keep DIR]   (--keep: write the new captures)
set -u
pelmora=$(realpath "$1")
keep=${3:-}
fixtures="$(dirname "$0")/fixtures"
# shellcheck source=../support/cli_line_support.sh
. "$(dirname "$0")/../support/cli_line_support.sh"

command -v script >/dev/null || { echo "FAIL script(1) (util-linux) is needed"; exit 1; }

# One redraw per line: the capture split at carriage returns, the erase-to-end-of-line
# sequences and empty pieces dropped.
redraws() { tr '\r' '\n' <"$1" | sed 's/\x1b\[K//g' | sed '/^$/d'; }

cells() { printf '%s' "$1" | wc -m; }

# A shown amount or rate ("940 B", "11.2 KiB") in bytes.
in_bytes() {
  awk -v n="$1" -v u="$2" 'BEGIN { f = 1; if (u == "KiB") f = 1024; if (u == "MiB") f = 1048576; printf "%d", n * f }'
}

bytes='[0-9.]+ (B|KiB|MiB)'
time='[0-9]+:[0-9]{2}'
# The line of each width: 80 columns (79 cells) and 40 columns (39 cells).
pattern_80="^ymodem [12]/2 [^ ]+  $bytes/$bytes  ($bytes|--)/s  $time  ETA ($time|--:--)$"
pattern_40="^$bytes ($bytes|--)/s $time ETA ($time|--:--)$"

# The side on a terminal at each width, the peer it waits for, and what its summary says.
peer_80=receiver verb_80=sent
peer_40=sender verb_40=received

check_capture() {  # label file-of-redraws columns baud
  local label=$1 file=$2 columns=$3 baud=$4 line full=0 other=0 too_wide=0 too_fast=0
  local peer_name=peer_$columns verb_name=verb_$columns
  local peer=${!peer_name} verb=${!verb_name}
  local pattern_name=pattern_$columns
  local pattern=${!pattern_name}
  local carried=$((baud / 10))  # bytes per second at 8N1
  while IFS= read -r line; do
    case $line in waiting* | pelmora:* | Script* | WORK/*) continue ;; esac  # WORK/: a received path
    [ "$(cells "$line")" -lt "$columns" ] || too_wide=$((too_wide + 1))
    if [[ $line =~ $pattern ]]; then
      full=$((full + 1))
    else
      other=$((other + 1))
      echo "     another layout: [$line]"
    fi
    if [[ $line =~ ([0-9.]+)\ (B|KiB|MiB)/s ]]; then
      [ "$(in_bytes "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}")" -le $((carried * 101 / 100)) ] ||
        { too_fast=$((too_fast + 1)); echo "     faster than the line: [$line]"; }
    fi
  done <"$file"
  [ "$full" -ge 10 ]; check "$label: redraws with every part of the width (saw $full)" 0 $?
  check "$label: one layout for the whole batch" 0 "$other"
  check "$label: no line wider than the terminal" 0 "$too_wide"
  check "$label: no rate above what $baud bit/s carries" 0 "$too_fast"
  if [ "$columns" = 80 ]; then
    grep -q "^waiting for the $peer on .* ($baud 8N1, rts/cts)…$" "$file"
  else
    grep -q "^waiting for the $peer on .*\.\.\.$" "$file"  # cut to the width
  fi
  check "$label: the waiting line" 0 $?
  local summary last
  summary=$(grep -E "^pelmora: $verb 2 files, 26624 bytes in $time \($bytes/s\), after $time waiting for the $peer$" "$file")
  check "$label: the summary, with the wait for the $peer on its own" 0 $?
  last=$(grep -Ev '^(waiting|pelmora:|Script|WORK/)' "$file" | tail -1)
  if [ "$columns" = 80 ]; then
    [[ $last =~ ^ymodem\ 2/2\ [^\ ]+\ \ 24\.0\ KiB/24\.0\ KiB\  ]]
  else
    [[ $last =~ ^24\.0\ KiB\  ]]
  fi
  check "$label: the last redraw shows the whole last file" 0 $?
  [[ $summary =~ \(([0-9.]+\ [KMi]*B)/s\) ]] && [[ $last == *" ${BASH_REMATCH[1]}/s "* ]]
  check "$label: the last redraw's rate is the summary's" 0 $?
  # Drawn only on change: no redraw repeats the one before it.
  check "$label: no redraw repeats" 0 "$(uniq -d <"$file" | wc -l)"
}

for columns in 80 40; do
  [ -f "$fixtures/progress_ymodem_$columns.txt" ] &&
    check_capture "fixture $columns" "$fixtures/progress_ymodem_$columns.txt" "$columns" \
      "$([ "$columns" = 80 ] && echo 9600 || echo 38400)"
done

# Two null-modems: the first as the support starts it, the second beside it.
start_null_modem 9600
"$pelmora" nullmodem --baud 38400 --link "$work/fast" >/dev/null &
fast_pid=$!
trap 'kill "$fast_pid" 2>/dev/null; cleanup' EXIT
for _ in $(seq 50); do [ -e "$work/fast/b" ] && break; sleep 0.1; done
stty -F "$work/fast/a" raw -echo
stty -F "$work/fast/b" raw -echo

mkdir -p "$work/in80" "$work/in40" "$work/out"
head -c 2048 /dev/urandom >"$work/out/A.BIN"
head -c 24576 /dev/urandom >"$work/out/LONGER-2.BIN"
on_terminal() {  # columns typescript command...
  local columns=$1 typescript=$2 command
  shift 2
  printf -v command '%q ' "$@"
  TERM=xterm timeout 240 script -qefc "stty cols $columns rows 24; $command" "$typescript" >/dev/null
}
run_capture() {  # columns device baud into
  local send=("$pelmora" send --device "$2/a" --baud "$3" --protocol ymodem "$work/out/A.BIN"
    "$work/out/LONGER-2.BIN")
  local receive=("$pelmora" receive --device "$2/b" --baud "$3" --protocol ymodem "$4")
  if [ "$1" = 80 ]; then  # the sender on the terminal
    on_terminal "$1" "$work/typescript$1" "${send[@]}" &
    local first=$!
    sleep 1.5
    timeout 240 "${receive[@]}" --quiet >/dev/null 2>&1
    check "$1 columns: receive exits 0" 0 $?
    wait "$first"
    check "$1 columns: send under script exits 0" 0 $?
  else  # the receiver on the terminal
    on_terminal "$1" "$work/typescript$1" "${receive[@]}" &
    local first=$!
    sleep 1.5
    timeout 240 "${send[@]}" --quiet 2>/dev/null
    check "$1 columns: send exits 0" 0 $?
    wait "$first"
    check "$1 columns: receive under script exits 0" 0 $?
  fi
  cmp -s "$work/out/LONGER-2.BIN" "$4/LONGER-2.BIN"
  check "$1 columns: the second file byte-exact" 0 $?
}
(run_capture 80 "$work/line" 9600 "$work/in80"; exit "$failures") &
slow=$!
run_capture 40 "$work/fast" 38400 "$work/in40"
wait "$slow" || failures=$((failures + 1))

# The path of the scratch folder differs from run to run; the capture keeps it as WORK.
for columns in 80 40; do
  # A waiting line cut to the width may end inside that path: its cut tail goes too.
  redraws "$work/typescript$columns" | sed "s|$work|WORK|g" | grep -v '^Script ' |
    sed -E 's|^(waiting for the [a-z]+ on )[^ ]*\.\.\.$|\1...|' >"$work/redraws$columns"
  check_capture "capture $columns" "$work/redraws$columns" "$columns" \
    "$([ "$columns" = 80 ] && echo 9600 || echo 38400)"
  [ -n "$keep" ] && cp "$work/redraws$columns" "$keep/progress_ymodem_$columns.txt"
done

# `pelmora demo` on a terminal 40 columns wide: its two lines (one per side) fit, so that its
# redraws neither wrap nor scroll.
on_terminal 40 "$work/demo" "$pelmora" demo
check "demo at 40 columns exits 0" 0 $?
tr '\r' '\n' <"$work/demo" | sed 's/\x1b\[K//g; s/\x1b\[1A//g' | grep -E '^(send|recv) ' >"$work/demo.lines"
[ "$(grep -c '^send ' "$work/demo.lines")" -ge 5 ] && [ "$(grep -c '^recv ' "$work/demo.lines")" -ge 5 ]
check "demo at 40 columns: both sides redrawn" 0 $?
wide=0
while IFS= read -r line; do [ "$(cells "$line")" -lt 40 ] || wide=$((wide + 1)); done <"$work/demo.lines"
check "demo at 40 columns: no line as wide as the terminal" 0 "$wide"

[ "$failures" -eq 0 ]
