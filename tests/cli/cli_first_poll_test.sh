#!/usr/bin/env bash
# A receiver that polled before the sender began: lrzsz's rb is started 3 s before pelmora's
# send, and its first C (which the send's open would otherwise discard; rb asks again only
# about 10 s later) is answered at once: the 7-byte file is done within 2.5 s of the send's
# start. A C that ends other stale text is no poll: the send waits for a fresh one.
# Usage: cli_first_poll_test.sh PATH-TO-PELMORA
set -u
pelmora=$(realpath "$1")
# shellcheck source=../support/cli_line_support.sh
. "$(dirname "$0")/../support/cli_line_support.sh"
command -v rb >/dev/null || { echo "FAIL lrzsz's rb is needed"; exit 1; }

start_null_modem 115200
line_a=(--device "$work/line/a" --baud=115200)
mkdir -p "$work/in" "$work/out"
printf 'SEVEN!\n' >"$work/out/SEVEN.TXT"

(cd "$work/in" && exec timeout 60 rb <"$work/line/b" >"$work/line/b" 2>"$work/rb.log") &
rb=$!
sleep 3
started=$(date +%s%N)
timeout 60 "$pelmora" send "${line_a[@]}" --protocol ymodem --quiet "$work/out/SEVEN.TXT" \
  2>"$work/send.err" &
sender=$!
wait "$rb"
check "rb exits 0" 0 $?
ended=$(date +%s%N)  # rb has the file and the end of the batch
wait "$sender"
check "send exits 0" 0 $?
cmp -s "$work/out/SEVEN.TXT" "$work/in/SEVEN.TXT"
check "SEVEN.TXT arrives exact" 0 $?
took_ms=$(((ended - started) / 1000000))
echo "rb done ${took_ms} ms after the send's start"
[ "$took_ms" -le 2500 ]
check "done within 2.5 s of the send's start (took ${took_ms} ms)" 0 $?

# Stale text that ends in a C ("...ABC", as a prompt's echo might) is not taken for a poll: the
# send is still waiting after 1.5 s, and goes on once a real C comes.
printf 'ABC' >"$work/line/b"
sleep 0.3
timeout 30 "$pelmora" send "${line_a[@]}" --protocol ymodem --quiet --timeout 10 \
  "$work/out/SEVEN.TXT" 2>"$work/send2.err" &
sender=$!
exec 7<>"$work/line/b"
sleep 1.5
head -c 1 <&7 >"$work/early" &
reader=$!
sleep 0.5
kill "$reader" 2>/dev/null
wait "$reader" 2>/dev/null
check "no block 0 for a C at the end of other text" 0 "$(stat -c %s "$work/early")"
printf 'C' >&7
head -c 3 <&7 | od -An -tx1 | tr -d ' \n' >"$work/block0"
check "a fresh C gets block 0" 0100ff "$(cat "$work/block0")"
kill "$sender" 2>/dev/null
wait "$sender" 2>/dev/null
exec 7>&-

[ "$failures" -eq 0 ]
