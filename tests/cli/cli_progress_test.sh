#!/usr/bin/env bash
# The progress line as a terminal shows it: a 100 KiB YModem send at 9600 bit/s runs under
# script(1) on a pseudo-terminal 100 columns wide, and every redraw of the capture is checked
# for the protocol, the file name, file 1 of 1, the bytes done of the total, the rate, the time
# gone and the ETA, and for fitting the width; the waiting line and the summary must be there.
# The checks look at the shape of each field, never at a timing. The same checks run over the
# capture kept in fixtures/, so that a change of the line shows in review.
# Usage: cli_progress_test.sh PATH-TO-PELMORA [--keep FILE]   (--keep: write the new capture)
set -u
pelmora=$(realpath "$1")
keep=${3:-}
fixture="$(dirname "$0")/fixtures/progress_ymodem_9600.txt"
# shellcheck source=../support/cli_line_support.sh
. "$(dirname "$0")/../support/cli_line_support.sh"

command -v script >/dev/null || { echo "FAIL script(1) (util-linux) is needed"; exit 1; }

# One redraw per line: the capture split at carriage returns, the erase-to-end-of-line
# sequences and empty pieces dropped.
redraws() { tr '\r' '\n' <"$1" | sed 's/\x1b\[K//g' | sed '/^$/d'; }

cells() { printf '%s' "$1" | wc -m; }

check_capture() {  # label file-of-redraws
  local label=$1 file=$2 full=0 too_wide=0 line
  local bytes='[0-9.]+ (B|KiB)'
  local pattern="^ymodem 1/1 DATA100K.BIN  \[[# ]+\] [0-9]+%  $bytes/100\.0 KiB  $bytes/s  [0-9]+:[0-9]{2}  ETA [0-9]+:[0-9]{2}$"
  while IFS= read -r line; do
    [[ $line =~ $pattern ]] && full=$((full + 1))
    [ "$(cells "$line")" -le 99 ] || too_wide=$((too_wide + 1))
  done <"$file"
  [ "$full" -ge 10 ]; check "$label: redraws with name, bytes, rate, elapsed and ETA (saw $full)" 0 $?
  check "$label: no line wider than the terminal" 0 "$too_wide"
  grep -q "^waiting for the receiver on .* (9600 8N1, rts/cts)…$" "$file"
  check "$label: the waiting line" 0 $?
  grep '^ymodem' "$file" | tail -1 | grep -Eq "^ymodem 1/1 DATA100K.BIN  \[#+\] 100%  100\.0 KiB/100\.0 KiB  "
  check "$label: the last redraw shows all of it" 0 $?
  grep -Eq "^pelmora: sent 1 file, 102400 bytes in [0-9]+:[0-9]{2} \($bytes/s\)$" "$file"
  check "$label: the summary" 0 $?
  # Drawn only on change: no redraw repeats the one before it.
  check "$label: no redraw repeats" 0 "$(uniq -d <"$file" | wc -l)"
}

[ -f "$fixture" ] && check_capture "fixture" "$fixture"

start_null_modem 9600
mkdir -p "$work/in" "$work/out"
head -c 102400 /dev/urandom >"$work/out/DATA100K.BIN"
# The sender starts first, so that the line shows it waiting for the receiver.
TERM=xterm timeout 240 script -qefc \
  "stty cols 100 rows 24; '$pelmora' send --device '$work/line/a' --protocol ymodem '$work/out/DATA100K.BIN'" \
  "$work/typescript" >/dev/null &
sender=$!
sleep 1.5
timeout 240 "$pelmora" receive --device "$work/line/b" --protocol ymodem --quiet "$work/in" \
  >/dev/null 2>&1
check "receive exits 0" 0 $?
wait "$sender"
check "send under script exits 0" 0 $?
cmp -s "$work/out/DATA100K.BIN" "$work/in/DATA100K.BIN"; check "DATA100K.BIN byte-exact" 0 $?

# The path of the scratch folder differs from run to run; the capture keeps it as WORK.
redraws "$work/typescript" | sed "s|$work|WORK|g" | grep -v '^Script ' >"$work/redraws"
check_capture "capture" "$work/redraws"
[ -n "$keep" ] && cp "$work/redraws" "$keep"

[ "$failures" -eq 0 ]
