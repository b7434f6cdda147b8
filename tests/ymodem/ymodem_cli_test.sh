#!/usr/bin/env bash
# The YModem side of the pelmora command across the virtual null-modem, against lrzsz and
# scripted receivers: long names (a 30-byte name in a 128-byte block 0, a 200-byte UTF-8 one in
# a 1024-byte block 0), exact at rb and at our own receiver.
# Usage: ymodem_cli_test.sh PATH-TO-PELMORA
set -u
pelmora=$(realpath "$1")
# shellcheck source=../support/cli_line_support.sh
. "$(dirname "$0")/../support/cli_line_support.sh"

start_null_modem 115200
line_a=(--device "$work/line/a" --baud=115200 --flow none)
line_b=(--device "$work/line/b" --baud=115200 --flow none)
mkdir -p "$work/in" "$work/out"

# --- long names ---
thirty="report-2024-quarterly-fi.pdf"  # with the multi-byte letter below: 30 bytes
thirty="$(printf '\xc5\x81')$thirty"
long="$(printf '\xc5\x81%.0s' $(seq 60))$(printf 'x%.0s' $(seq 76)).bin"  # 200 bytes
check "the names' lengths in bytes" "30 200" "$(printf %s "$thirty" | wc -c) $(printf %s "$long" | wc -c)"
head -c 5000 /dev/urandom >"$work/out/$thirty"
head -c 3000 /dev/urandom >"$work/out/$long"

# rb takes them as sb sends them: the sender's status, and both files exact.
(cd "$work/in" && exec timeout 30 rb <"$work/line/b" >"$work/line/b" 2>/dev/null) &
receiver=$!
sleep 0.3
timeout 30 "$pelmora" send "${line_a[@]}" --protocol ymodem --quiet "$work/out/$thirty" \
  "$work/out/$long" 2>"$work/send.err"
check "long names to rb: sender's status" 0 $?
wait "$receiver"
check "long names to rb: rb's status" 0 $?
cmp -s "$work/out/$thirty" "$work/in/$thirty"; check "a 30-byte name to rb: exact" 0 $?
cmp -s "$work/out/$long" "$work/in/$long"; check "a 200-byte name to rb: exact" 0 $?
rm -rf "${work:?}/in"/*

# Our own receiver takes the 1024-byte block 0 as well.
timeout 30 "$pelmora" receive "${line_b[@]}" --protocol ymodem --quiet "$work/in" >/dev/null \
  2>"$work/receive.err" &
receiver=$!
sleep 0.3
timeout 30 "$pelmora" send "${line_a[@]}" --protocol ymodem --quiet "$work/out/$long" 2>"$work/send.err"
check "a 200-byte name to pelmora: sender's status" 0 $?
wait "$receiver"
check "a 200-byte name to pelmora: receiver's status" 0 $?
cmp -s "$work/out/$long" "$work/in/$long"; check "a 200-byte name to pelmora: exact" 0 $?
rm -rf "${work:?}/in"/*

[ "$failures" -eq 0 ]
