#!/usr/bin/env bash
# End-to-end checks of the pelmora command: exit statuses, events and a transfer across the
# virtual null-modem. Usage: cli_command_test.sh PATH-TO-PELMORA
set -u
pelmora=$1
# shellcheck source=../support/cli_line_support.sh
. "$(dirname "$0")/../support/cli_line_support.sh"

# Usage errors: status 2, before anything is opened.
"$pelmora" send --protocol ymodem >/dev/null 2>&1; check "no path is a usage error" 2 $?
"$pelmora" send --device /nonexistent --protocol zmodem x >/dev/null 2>&1; check "unknown protocol" 2 $?
"$pelmora" frobnicate >/dev/null 2>&1; check "unknown command" 2 $?
"$pelmora" send --help >/dev/null; check "send --help" 0 $?

# An absent port: 43, reported as an event.
out=$(timeout 20 "$pelmora" send --device /nonexistent --protocol ymodem x --events)
check "absent port exits 43" 43 $?
check "absent port event" "OnErrorTransmission 43" "$out"

# Across the null-modem: an unknown code is 100 after the port opened; a YModem batch arrives.
start_null_modem 115200
check "nullmodem prints two ends" 2 "$(grep -c '^[AB] /dev/' "$work/nullmodem.out")"

out=$(timeout 20 "$pelmora" send --device "$work/line/a" --protocol 7 x --events)
check "unknown code exits 100" 100 $?
check "unknown code event" "OnErrorTransmission 100" "$out"

mkdir -p "$work/in"
head -c 5000 /dev/urandom >"$work/ONE.BIN"
head -c 1 /dev/urandom >"$work/TWO.BIN"
timeout 60 "$pelmora" receive --device "$work/line/b" --baud 115200 --protocol ymodem "$work/in" \
  >"$work/received" 2>"$work/receive.err" &
receiver=$!
sleep 0.3
timeout 60 "$pelmora" send --device "$work/line/a" --baud 115200 --protocol ymodem --quiet \
  "$work/ONE.BIN" "$work/TWO.BIN"
check "ymodem send exits 0" 0 $?
wait $receiver
check "ymodem receive exits 0" 0 $?
check "receive prints each path" "$work/in/ONE.BIN $work/in/TWO.BIN" "$(tr '\n' ' ' <"$work/received" | sed 's/ $//')"
cmp -s "$work/ONE.BIN" "$work/in/ONE.BIN"; check "ONE.BIN byte-exact" 0 $?
cmp -s "$work/TWO.BIN" "$work/in/TWO.BIN"; check "TWO.BIN byte-exact" 0 $?

kill "$nullmodem_pid"; wait "$nullmodem_pid"; check "nullmodem exits 0 on SIGTERM" 0 $?
nullmodem_pid=
[ ! -e "$work/line/a" ]; check "nullmodem removes its links" 0 $?

[ "$failures" -eq 0 ]
