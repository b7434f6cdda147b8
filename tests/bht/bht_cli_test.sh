#!/usr/bin/env bash
# The BHT protocol end to end across `pelmora nullmodem` at 19200 bit/s: a 1000-record file with
# field sizes 10 and 5 from `pelmora send --protocol bht` to `pelmora receive --protocol bht`,
# then the same records through --buffer-file into a `bht-buffer` receive, preceded by the count
# file. Each must arrive byte-exact and every command exit 0. Usage: bht_cli_test.sh PELMORA
set -u
pelmora=$1
# shellcheck source=../support/cli_line_support.sh
. "$(dirname "$0")/../support/cli_line_support.sh"

start_null_modem 19200

line_b=(--device "$work/line/b" --baud 19200 --quiet)
line_a=(--device "$work/line/a" --baud 19200 --quiet)

# 1000 records of 15 bytes (any byte values); the same with 7 bytes beyond the last record is
# refused before the line is opened (the device given is a FIFO, which must stay untouched).
head -c 15007 /dev/urandom >"$work/partial"
head -c 15000 "$work/partial" >"$work/expected"
cp "$work/expected" "$work/records"
mkfifo "$work/fifo"
out=$(timeout 10 "$pelmora" send --device "$work/fifo" --protocol bht --field-sizes 10,5 \
  "$work/partial" 2>&1)
check "partial record: refused with 2" 2 $?
check "partial record: the message" \
  "pelmora: $work/partial: 15007 bytes are not a whole number of 15-byte records (7 bytes left over after record 1000)" \
  "$out"

# Every command is bounded by `timeout`: a hung side fails the test instead of stalling it.
timeout 300 "$pelmora" receive "${line_b[@]}" --protocol bht "$work/received" 2>"$work/receive.err" &
receiver=$!
sleep 0.5
timeout 300 "$pelmora" send "${line_a[@]}" --protocol bht --name stock --field-sizes 10,5 \
  "$work/records" 2>"$work/send.err"
check "file: send exits 0" 0 $?
wait $receiver
check "file: receive exits 0" 0 $?
cmp -s "$work/expected" "$work/received"; check "file: 1000 records byte-exact" 0 $?

# The buffer receive: a count file whose last record's first field announces 1000 records, then
# data files of 600 and 400 records.
printf '01000' >"$work/count"
head -c 9000 "$work/expected" >"$work/part1"
tail -c 6000 "$work/expected" >"$work/part2"
timeout 300 "$pelmora" receive "${line_b[@]}" --protocol bht-buffer --output "$work/buffer" \
  2>"$work/receive.err" &
receiver=$!
sleep 0.5
timeout 30 "$pelmora" send "${line_a[@]}" --protocol bht --name count --field-sizes 5 \
  --buffer-file "$work/count" 2>"$work/send.err"
check "buffer: count file sent" 0 $?
for part in part1 part2; do
  timeout 200 "$pelmora" send "${line_a[@]}" --protocol bht --name data --field-sizes 10,5 \
    --buffer-file "$work/$part" 2>"$work/send.err"
  check "buffer: $part sent" 0 $?
done
wait $receiver
check "buffer: receive exits 0" 0 $?
cmp -s "$work/expected" "$work/buffer"; check "buffer: 1000 records byte-exact" 0 $?

# A terminal that breaks off inside its heading's name field (ENQ answered, then SOH, a few name
# bytes and EOT): the receive ends with 41 at once instead of waiting for --timeout.
timeout 20 "$pelmora" receive "${line_b[@]}" --protocol bht "$work/broken" 2>/dev/null &
receiver=$!
sleep 0.5
exec 3<>"$work/line/a"
printf '\005' >&3
sleep 0.5
printf '\001STOCK    \004' >&3
started=$SECONDS
wait $receiver
check "heading broken off in its name: receive exits 41" 41 $?
check "heading broken off in its name: at once" yes "$([ $((SECONDS - started)) -le 5 ] && echo yes)"
exec 3>&-

[ "$failures" -eq 0 ]
