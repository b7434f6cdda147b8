#!/usr/bin/env bash
# The progress line as a terminal shows it: a two-file YModem batch runs under script(1) on a
# pseudo-terminal 80 columns wide at 9600 bit/s and, at the same time over a second null-modem,
# on one 40 columns wide at 38400 bit/s. The sender starts first and the receiver comes
# 1.5 s late. Every redraw of each capture is checked: it fits the width, it has the one layout
# of its width for the whole batch (80: protocol, file i/n, name, bytes done of the total, rate,
# time gone, ETA; 40: bytes done, rate, time gone, ETA), its rate is no more than the line
# carries, the last redraw shows the whole last file with the summary's mean rate, and the
# summary counts its time from the receiver's first answer and names the wait. The checks look
# at the shape of each field, never at a timing. The same checks run over the captures kept in
# fixtures/, so that a change of the line shows in review.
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

check_capture() {  # label file-of-redraws columns baud
  local label=$1 file=$2 columns=$3 baud=$4 line full=0 other=0 too_wide=0 too_fast=0
  local pattern_name=pattern_$columns
  local pattern=${!pattern_name}
  local carried=$((baud / 10))  # bytes per second at 8N1
  while IFS= read -r line; do
    case $line in waiting* | pelmora:* | Script*) continue ;; esac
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
    grep -q "^waiting for the receiver on .* ($baud 8N1, rts/cts)…$" "$file"
  else
    grep -q "^waiting for the receiver on .*\.\.\.$" "$file"  # cut to the width
  fi
  check "$label: the waiting line" 0 $?
  local summary last
  summary=$(grep -E "^pelmora: sent 2 files, 26624 bytes in $time \($bytes/s\), after $time waiting for the receiver$" "$file")
  check "$label: the summary, with the wait for the receiver on its own" 0 $?
  last=$(grep -Ev '^(waiting|pelmora:|Script)' "$file" | tail -1)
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
files="'$work/out/A.BIN' '$work/out/LONGER-2.BIN'"
run_capture() {  # columns device baud into
  TERM=xterm timeout 240 script -qefc \
    "stty cols $1 rows 24; '$pelmora' send --device '$2/a' --baud $3 --protocol ymodem $files" \
    "$work/typescript$1" >/dev/null &
  local sender=$!
  sleep 1.5
  timeout 240 "$pelmora" receive --device "$2/b" --baud "$3" --protocol ymodem --quiet "$4" \
    >/dev/null 2>&1
  check "$1 columns: receive exits 0" 0 $?
  wait "$sender"
  check "$1 columns: send under script exits 0" 0 $?
  cmp -s "$work/out/LONGER-2.BIN" "$4/LONGER-2.BIN"
  check "$1 columns: the second file byte-exact" 0 $?
}
(run_capture 80 "$work/line" 9600 "$work/in80"; exit "$failures") &
slow=$!
run_capture 40 "$work/fast" 38400 "$work/in40"
wait "$slow" || failures=$((failures + 1))

# The path of the scratch folder differs from run to run; the capture keeps it as WORK.
for columns in 80 40; do
  redraws "$work/typescript$columns" | sed "s|$work|WORK|g" | grep -v '^Script ' >"$work/redraws$columns"
  check_capture "capture $columns" "$work/redraws$columns" "$columns" \
    "$([ "$columns" = 80 ] && echo 9600 || echo 38400)"
  [ -n "$keep" ] && cp "$work/redraws$columns" "$keep/progress_ymodem_$columns.txt"
done

[ "$failures" -eq 0 ]
