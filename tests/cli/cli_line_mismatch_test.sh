#!/usr/bin/env bash
# Ends set to different rates (9600 and 57600) on the null-modem, which garbles what crosses as
# a cable would: the YModem send and receive both fail (no false success, nothing received)
# and what they say names the line settings they used.
# Usage: cli_line_mismatch_test.sh PATH-TO-PELMORA
set -u
pelmora=$(realpath "$1")
# shellcheck source=../support/cli_line_support.sh
. "$(dirname "$0")/../support/cli_line_support.sh"

start_null_modem 9600
mkdir -p "$work/in" "$work/out"
head -c 3000 /dev/urandom >"$work/out/DATA.BIN"

timeout 60 "$pelmora" receive --device "$work/line/b" --baud 57600 --protocol ymodem --timeout 5 \
  "$work/in" >/dev/null 2>"$work/receive.err" &
receiver=$!
sleep 0.3
timeout 60 "$pelmora" send --device "$work/line/a" --baud 9600 --protocol ymodem --timeout 5 \
  "$work/out/DATA.BIN" 2>"$work/send.err"
sent=$?
wait "$receiver"
received=$?
[ "$sent" -ne 0 ]; check "the send fails (exit $sent)" 0 $?
[ "$received" -ne 0 ]; check "the receive fails (exit $received)" 0 $?
check "nothing was received" "" "$(ls -A "$work/in")"
grep -q "9600 8N1" "$work/send.err"; check "the sender names its line settings" 0 $?
grep -q "57600 8N1" "$work/receive.err"; check "the receiver names its line settings" 0 $?
grep -q "every answer from the receiver was garbled.*check the baud rate and line settings" "$work/send.err"
check "the sender says the answers were garbled" 0 $?
echo "--- the sender said:"; cat "$work/send.err"
echo "--- the receiver said:"; cat "$work/receive.err"

[ "$failures" -eq 0 ]
