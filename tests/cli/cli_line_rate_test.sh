#!/usr/bin/env bash
# Line rates outside the control's table: a YModem file at 921600 bit/s through the paced
# null-modem arrives exact, takes at least its wire time (so the line was paced at that rate)
# and not much more, and while it runs the terminal reports the real rate to stty. A word that
# is no rate is refused before anything is opened.
# Usage: cli_line_rate_test.sh PATH-TO-PELMORA
set -u
pelmora=$(realpath "$1")
# shellcheck source=../support/cli_line_support.sh
. "$(dirname "$0")/../support/cli_line_support.sh"

rate=921600
bytes=153600  # 150 KiB: 1.67 s of wire time at 921600 8N1
start_null_modem "$rate"
mkdir -p "$work/in" "$work/out"
head -c "$bytes" /dev/urandom >"$work/out/FAST.BIN"

timeout 60 "$pelmora" receive --device "$work/line/b" --baud "$rate" --protocol ymodem --quiet \
  "$work/in" >/dev/null 2>"$work/receive.err" &
receiver=$!
sleep 0.3
started=$(date +%s.%N)
timeout 60 "$pelmora" send --device "$work/line/a" --baud "$rate" --protocol ymodem --quiet \
  "$work/out/FAST.BIN" 2>"$work/send.err" &
sender=$!
# What a program that looks at the line through the C library sees while the send runs.
seen=
for _ in $(seq 40); do
  seen=$(stty -F "$work/line/a" speed 2>/dev/null)
  [ "$seen" = "$rate" ] && break
  sleep 0.05
done
wait "$sender"
check "send at $rate exits 0" 0 $?
ended=$(date +%s.%N)
wait "$receiver"
check "receive at $rate exits 0" 0 $?
cmp -s "$work/out/FAST.BIN" "$work/in/FAST.BIN"
check "FAST.BIN arrives exact" 0 $?
check "stty -F shows the line at $rate during the transfer" "$rate" "$seen"

# The wire time of the data alone (10 bits a character); the protocol adds block frames and a
# turnaround per block. An unpaced pseudo-terminal would carry it in a fraction of that.
read -r took floor < <(awk -v s="$started" -v e="$ended" -v b="$bytes" -v r="$rate" \
  'BEGIN { printf "%.3f %.3f\n", e - s, b * 10 / r }')
echo "took $took s for $bytes bytes at $rate bit/s (wire floor $floor s)"
check "the transfer took at least its wire time" 1 \
  "$(awk -v t="$took" -v f="$floor" 'BEGIN { print (t >= f * 0.95) ? 1 : 0 }')"
check "and not far beyond it" 1 \
  "$(awk -v t="$took" -v f="$floor" 'BEGIN { print (t <= f * 3 + 3) ? 1 : 0 }')"
[ "$failures" -eq 0 ] || { cat "$work/send.err" "$work/receive.err"; }

# Words that are no rate: exit 2 with a message that names the option, nothing opened.
for word in 0 -9600 fast; do
  "$pelmora" send --device "$work/line/a" --baud "$word" --protocol ymodem "$work/out/FAST.BIN" \
    2>"$work/refused.err"
  check "--baud $word exits 2" 2 $?
  check "--baud $word says why" "pelmora: --baud must be a rate in bit/s, 1..4000000, not '$word'" \
    "$(head -1 "$work/refused.err")"
done

[ "$failures" -eq 0 ]
