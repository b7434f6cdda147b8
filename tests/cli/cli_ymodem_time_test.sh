#!/usr/bin/env bash
# A received YModem file takes the modification time its sender gave in the header: lrzsz's
# sb sends files with known times (one of them kept apart as NAME.1 beside a file of the same
# name, one dated 0, which means none) and pelmora receives them; then pelmora sends a dated
# file to pelmora. Usage: cli_ymodem_time_test.sh PATH-TO-PELMORA
set -u
pelmora=$(realpath "$1")
# shellcheck source=../support/cli_line_support.sh
. "$(dirname "$0")/../support/cli_line_support.sh"
command -v sb >/dev/null || { echo "FAIL lrzsz's sb is needed"; exit 1; }

start_null_modem 115200
line_a=(--device "$work/line/a" --baud=115200)
line_b=(--device "$work/line/b" --baud=115200)
mkdir -p "$work/in" "$work/out"
head -c 3000 /dev/urandom >"$work/out/DATED.TXT"
head -c 70000 /dev/urandom >"$work/out/OLD.BIN"
touch -d '2010-01-01 12:00:00 UTC' "$work/out/DATED.TXT"
touch -d '1999-12-31 23:59:59 UTC' "$work/out/OLD.BIN"
printf 'undated' >"$work/out/ZERO.TXT"
touch -d @0 "$work/out/ZERO.TXT"
printf 'mine' >"$work/in/OLD.BIN"
mine_time=$(stat -c %Y "$work/in/OLD.BIN")

timeout 60 "$pelmora" receive "${line_b[@]}" --protocol ymodem --quiet "$work/in" \
  >"$work/received" 2>"$work/receive.err" &
receiver=$!
sleep 0.3
before=$(date +%s)
(cd "$work/out" && timeout 60 sb -k DATED.TXT OLD.BIN ZERO.TXT <"$work/line/a" >"$work/line/a" \
  2>"$work/sb.log")
check "sb exits 0" 0 $?
wait "$receiver"
check "receive exits 0" 0 $?
cmp -s "$work/out/DATED.TXT" "$work/in/DATED.TXT"; check "DATED.TXT byte-exact" 0 $?
cmp -s "$work/out/OLD.BIN" "$work/in/OLD.BIN.1"; check "OLD.BIN byte-exact, kept apart as NAME.1" 0 $?
check "DATED.TXT has the sender's time" "$(stat -c %Y "$work/out/DATED.TXT")" "$(stat -c %Y "$work/in/DATED.TXT")"
check "OLD.BIN.1 has the sender's time" "$(stat -c %Y "$work/out/OLD.BIN")" "$(stat -c %Y "$work/in/OLD.BIN.1")"
check "the file that was there keeps its own time" "$mine_time" "$(stat -c %Y "$work/in/OLD.BIN")"
check "ZERO.TXT byte-exact" undated "$(cat "$work/in/ZERO.TXT")"
[ "$(stat -c %Y "$work/in/ZERO.TXT")" -ge $((before - 1)) ]
check "a time of 0 is none: the time of the write" 0 $?

# pelmora to pelmora: the sender's file time crosses too.
timeout 60 "$pelmora" receive "${line_b[@]}" --protocol ymodem --quiet "$work/in" >/dev/null 2>&1 &
receiver=$!
sleep 0.3
(cd "$work/out" && timeout 60 "$pelmora" send "${line_a[@]}" --protocol ymodem --quiet DATED.TXT)
check "pelmora send exits 0" 0 $?
wait "$receiver"
check "pelmora to pelmora: the sender's time" "$(stat -c %Y "$work/out/DATED.TXT")" \
  "$(stat -c %Y "$work/in/DATED.TXT.1")"

[ "$failures" -eq 0 ]
