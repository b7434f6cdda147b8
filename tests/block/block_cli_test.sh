#!/usr/bin/env bash
# The block protocol end to end: `pelmora send --protocol block` to `pelmora receive --protocol
# block` across `pelmora nullmodem` at 115200 bit/s. Each file must arrive byte-exact, both
# commands exit 0, and the receiver prints where the file went and the name it carried. Usage: block_cli_test.sh PATH-TO-PELMORA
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
  check "$size bytes: receiver prints the file and the name" "$work/in.$size size$size.bin" \
    "$(tr '\n' ' ' <"$work/printed.$size" | sed 's/ $//')"
done
transfer 300000 "big.dat" --name BIG.DAT
check "300000 bytes: receiver prints the name" "big.dat" "$(tail -n 1 "$work/printed.300000")"

# A file already under the target name is kept: the arrival goes to NAME.1 and is printed so.
printf 'keep me' >"$work/existing"
head -c 700 /dev/urandom >"$work/arrival"
timeout 30 "$pelmora" receive --device "$work/line/b" --baud 115200 --protocol block --quiet \
  "$work/existing" >"$work/printed.existing" 2>/dev/null &
receiver=$!
sleep 0.3
timeout 30 "$pelmora" send --device "$work/line/a" --baud 115200 --protocol block --quiet \
  --name arrival "$work/arrival" >/dev/null 2>&1
check "existing target: send exits 0" 0 $?
wait $receiver
check "existing target: receive exits 0" 0 $?
check "existing target: kept as it was" "keep me" "$(cat "$work/existing")"
cmp -s "$work/arrival" "$work/existing.1"; check "existing target: arrival in NAME.1" 0 $?
check "existing target: the new path printed" "$work/existing.1" "$(head -n 1 "$work/printed.existing")"

# A receiver that expects another name: 48 on its side, 41 on the sender's, and no file is made
# (nothing of it was received).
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
check "name mismatch: no file made" missing "$(stat -c %s "$work/mismatch" 2>/dev/null || echo missing)"
check "name mismatch: no partial file" missing "$(ls "$work" | grep -c '^mismatch\.part' | sed 's/^0$/missing/')"

# -v ends with what crossed the line: bytes received, sent, and dropped by a full receive store.
head -c 2000 /dev/urandom >"$work/counted"
timeout 30 "$pelmora" receive --device "$work/line/b" --baud 115200 --protocol block -v \
  "$work/counted.in" >/dev/null 2>"$work/counted.err" &
receiver=$!
sleep 0.3
timeout 30 "$pelmora" send --device "$work/line/a" --baud 115200 --protocol block --quiet \
  --name counted "$work/counted" >/dev/null 2>&1
check "-v: send exits 0" 0 $?
wait $receiver
check "-v: receive exits 0" 0 $?
check "-v: the line's statistics" 1 \
  "$(grep -cE '^pelmora: line: [0-9]+ bytes received, [0-9]+ sent, 0 dropped' "$work/counted.err")"

[ "$failures" -eq 0 ]
