#!/usr/bin/env bash
# The block protocol end to end: `pelmora send --protocol block` to `pelmora receive --protocol
# block` across `pelmora nullmodem` at 115200 bit/s. Each file must arrive byte-exact, both
# commands exit 0, and the receiver prints the name. Usage: block_cli_test.sh PATH-TO-PELMORA
set -u
pelmora=$1
# shellcheck source=../support/cli_line_support.sh
. "$(dirname "$0")/../support/cli_line_support.sh"

start_null_modem 115200

# Every transfer is bounded by `timeout`: a hung side fails the test instead of stalling it.
transfer() {  # size name receive-name-option...
  local size=$1 name=$2
  shift 2
  head -c "$size" /dev/urandom >"$work/out.$size"
  rm -f "$work/in.$size"
  timeout 200 "$pelmora" receive --device "$work/line/b" --baud 115200 --protocol block --quiet \
    "$@" "$work/in.$size" >"$work/printed.$size" 2>"$work/receive.err" &
  local receiver=$!
  sleep 0.3
  timeout 200 "$pelmora" send --device "$work/line/a" --baud 115200 --protocol block --quiet \
    --name "$name" "$work/out.$size" 2>"$work/send.err"
  check "$size bytes: send exits 0" 0 $?
  wait $receiver
  check "$size bytes: receive exits 0" 0 $?
  cmp -s "$work/out.$size" "$work/in.$size"; check "$size bytes: byte-exact" 0 $?
}

for size in 0 1 127 128 129 256 257; do
  transfer $size "Size$size.BIN"
  check "$size bytes: receiver prints the name" "size$size.bin" "$(cat "$work/printed.$size")"
done
transfer 300000 "big.dat" --name BIG.DAT
check "300000 bytes: receiver prints the name" "big.dat" "$(cat "$work/printed.300000")"

# A receiver that expects another name: 48 on its side, 41 on the sender's, the file stays empty.
head -c 500 /dev/urandom >"$work/named"
timeout 30 "$pelmora" receive --device "$work/line/b" --baud 115200 --protocol block --quiet \
  --name wanted "$work/mismatch" >/dev/null 2>&1 &
receiver=$!
sleep 0.3
timeout 30 "$pelmora" send --device "$work/line/a" --baud 115200 --protocol block --quiet \
  --name other "$work/named" >/dev/null 2>&1
check "name mismatch: sender exits 41" 41 $?
wait $receiver
check "name mismatch: receiver exits 48" 48 $?
check "name mismatch: file remains, empty" 0 "$(stat -c %s "$work/mismatch" 2>/dev/null || echo missing)"

[ "$failures" -eq 0 ]
