#!/usr/bin/env bash
# The YModem side of the pelmora command across the virtual null-modem, against lrzsz and
# scripted receivers: long names (a 30-byte name in a 128-byte block 0, a 200-byte UTF-8 one in
# a 1024-byte block 0), exact at rb and at our own receiver; a batch to a receiver of one file
# that echoes at its prompt; the retries on a noisy line, each named with -v and counted; a
# garbled line said to be one on both ends.
# Usage: ymodem_cli_test.sh PATH-TO-PELMORA PATH-TO-PROMPT-RECEIVER
set -u
pelmora=$(realpath "$1")
prompt_receiver=$(realpath "$2")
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

# --- a size the sender did not give ---
# sb cuts a long block 0 at 128 bytes: a name of 125 bytes arrives without its size, and the
# file keeps sb's padding. The receiver says so, as the file starts and in the summary.
nosize="$(printf 'n%.0s' $(seq 121)).bin"
head -c 5000 /dev/urandom >"$work/out/$nosize"
timeout 30 "$pelmora" receive "${line_b[@]}" --protocol ymodem "$work/in" >/dev/null \
  2>"$work/receive.err" &
receiver=$!
sleep 0.3
(cd "$work/out" && timeout 30 sb "$nosize" <"$work/line/a" >"$work/line/a" 2>/dev/null)
check "no size given: sb's status" 0 $?
wait "$receiver"
check "no size given: receiver's status" 0 $?
tr '\r' '\n' <"$work/receive.err" >"$work/receive.lines"
check "no size given: said as the file starts" 1 \
  "$(grep -c "^pelmora: the sender gave no size for $nosize: it may end in up to 1 023 bytes of padding$" "$work/receive.lines")"
check "no size given: said in the summary" 1 \
  "$(grep -c "^pelmora: received 1 file, .*; no size given for $nosize (it may end in padding)$" "$work/receive.lines")"
cmp -s "$work/out/$nosize" "$work/in/$nosize" -n 5000; check "no size given: the data, then padding" 0 $?
rm -rf "${work:?}/in"/*

# --- a batch to a receiver of one file ---
# It takes FIRST.BIN, acknowledges SECOND.BIN's header and echoes at its prompt: the sender
# sends no data block into the prompt and block 0 at most once per second, says what was
# delivered, and exits 42 (not 41: nobody cancelled).
head -c 3000 /dev/urandom >"$work/out/FIRST.BIN"
head -c 2000 /dev/urandom >"$work/out/SECOND.BIN"
"$prompt_receiver" "$work/line/b" "$work/first.got" "$work/prompt.log" 20 &
receiver=$!
sleep 0.3
timeout 30 "$pelmora" send "${line_a[@]}" --protocol ymodem --quiet "$work/out/FIRST.BIN" \
  "$work/out/SECOND.BIN" 2>"$work/send.err"
check "a one-file receiver: sender's status" 42 $?
check "a one-file receiver: what was delivered" \
  "pelmora: 1 of 2 files delivered; the receiver stopped answering after SECOND.BIN's header (result 42)" \
  "$(tail -1 "$work/send.err" | sed 's/; [0-9]* retr[a-z]*$//')"
wait "$receiver"
cmp -s "$work/out/FIRST.BIN" "$work/first.got"; check "a one-file receiver: the first file exact" 0 $?
# Bursts at the prompt: "MS FIRST-BYTE LENGTH"; block 0 again begins with 01, data with 02.
check "a one-file receiver: no data block at the prompt" 0 "$(awk '$2 == "02"' "$work/prompt.log" | wc -l)"
resends=$(awk '$2 == "01" && $3 >= 133' "$work/prompt.log" | wc -l)
check "a one-file receiver: block 0 again at most 3 times" 1 "$([ "$resends" -le 3 ] && echo 1)"
check "a one-file receiver: at most one resend per second" "" \
  "$(awk '$2 == "01" && $3 >= 133 { if (seen && $1 - last < 1000) print $0; last = $1; seen = 1 }' \
    "$work/prompt.log")"
check "a one-file receiver: bursts at the prompt" 1 "$(($(wc -l <"$work/prompt.log") <= 6))"

# A second null-modem, noisy: its ends are $work/noisy/a and $work/noisy/b.
noisy_modem() {  # ber
  stop_noisy_modem
  "$pelmora" nullmodem --baud 115200 --ber "$1" --seed 7 --link "$work/noisy" >/dev/null &
  noisy_pid=$!
  for _ in $(seq 50); do [ -e "$work/noisy/b" ] && break; sleep 0.1; done
  stty -F "$work/noisy/a" raw -echo
  stty -F "$work/noisy/b" raw -echo
}
stop_noisy_modem() {
  [ -n "${noisy_pid:-}" ] && kill "$noisy_pid" 2>/dev/null && wait "$noisy_pid" 2>/dev/null
  noisy_pid=
}
noisy_a=(--device "$work/noisy/a" --baud=115200 --flow none)
noisy_b=(--device "$work/noisy/b" --baud=115200 --flow none)

# --- retries you can see ---
# 40 KB at a bit error rate of 5e-5: each retry is named on -v (the block, the cause) on both
# ends, and the summary counts them.
noisy_modem 5e-5
head -c 40000 /dev/urandom >"$work/out/NOISY.BIN"
rm -rf "${work:?}/in"/*
timeout 60 "$pelmora" receive "${noisy_b[@]}" --protocol ymodem -v "$work/in" >/dev/null \
  2>"$work/receive.err" &
receiver=$!
sleep 0.3
timeout 60 "$pelmora" send "${noisy_a[@]}" --protocol ymodem -v "$work/out/NOISY.BIN" 2>"$work/send.err"
check "a noisy line: sender's status" 0 $?
wait "$receiver"
check "a noisy line: receiver's status" 0 $?
cmp -s "$work/out/NOISY.BIN" "$work/in/NOISY.BIN"; check "a noisy line: exact" 0 $?
for side in send receive; do
  tr '\r' '\n' <"$work/$side.err" >"$work/$side.lines"
  named=$(grep -cE '^pelmora: retry [0-9]+: (block [0-9]+ of NOISY\.BIN|NOISY\.BIN.s header|the end of NOISY\.BIN): (CRC|sequence|timeout|garbage|NAK)$' "$work/$side.lines")
  check "a noisy line ($side): some retries" 1 "$((named > 0))"
  check "a noisy line ($side): the summary counts the retries named" "$named" \
    "$(grep -oE '; [0-9]+ retr(y|ies)$' "$work/$side.lines" | grep -oE '[0-9]+')"
done
check "a noisy line: the receiver names bad CRCs" 1 "$(($(grep -c ': CRC$' "$work/receive.lines") > 0))"

# --- a garbled line ---
# At a bit error rate of 0.2 nearly every byte is damaged: the sender gives up saying that every
# answer was garbled; the receiver, broken off by its --timeout, says the same of the blocks.
noisy_modem 0.2
rm -rf "${work:?}/in"/*
timeout 60 "$pelmora" receive "${noisy_b[@]}" --protocol ymodem --quiet --timeout 8 "$work/in" \
  >/dev/null 2>"$work/receive.err" &
receiver=$!
sleep 0.3
timeout 60 "$pelmora" send "${noisy_a[@]}" --protocol ymodem --quiet "$work/out/FIRST.BIN" \
  2>"$work/send.err"
check "a garbled line: sender's status" 42 $?
check "a garbled line: the sender says so" \
  "pelmora: every answer from the receiver was garbled: check the baud rate and line settings (result 42)" \
  "$(tail -1 "$work/send.err" | sed 's/; [0-9]* retr[a-z]*$//')"
wait "$receiver"
receive_status=$?
check "a garbled line: receiver's status (42, or 124 by its --timeout)" 1 \
  "$([ "$receive_status" = 42 ] || [ "$receive_status" = 124 ]; echo $((1 - $?)))"
check "a garbled line: the receiver says so" 1 \
  "$(tail -1 "$work/receive.err" | grep -c '^pelmora: every block from the sender was garbled')"
stop_noisy_modem

[ "$failures" -eq 0 ]
