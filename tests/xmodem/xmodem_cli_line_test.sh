#!/usr/bin/env bash
# `pelmora send/receive --protocol xmodem` against lrzsz's sx and rx across the paced
# null-modem at 115200 bit/s, both ways, for the sizes around the block lengths. XModem carries
# no size: a received file is the sent one followed by 0x1A padding, or exactly the sent one
# with --strip-padding (the test files never end in 0x1A). Usage: xmodem_cli_line_test.sh
# PATH-TO-PELMORA
set -u
pelmora=$(realpath "$1")
# shellcheck source=../support/cli_line_support.sh
. "$(dirname "$0")/../support/cli_line_support.sh"
command -v sx >/dev/null && command -v rx >/dev/null || { echo "FAIL lrzsz's sx and rx are needed"; exit 1; }
command -v socat >/dev/null || { echo "FAIL socat is needed"; exit 1; }

start_null_modem 115200
line_a=(--device "$work/line/a" --baud=115200 --quiet)
line_b=(--device "$work/line/b" --baud=115200 --quiet)
sizes=(0 1 127 128 1023 1024 1025 102400)
# 100 KiB costs about 9 s a run: once each way in 1K blocks, not in every mode.
long_only_in() {  # size mode wanted-mode
  [ "$1" -lt 102400 ] || [ "$2" = "$3" ]
}

make_file() {  # path size: random bytes whose last one is no 0x1A
  head -c "$2" /dev/urandom >"$1"
  if [ "$2" -gt 0 ] && [ "$(tail -c 1 "$1" | od -An -tx1 | tr -d ' ')" = 1a ]; then
    printf 'x' | dd of="$1" bs=1 seek=$(($2 - 1)) conv=notrunc status=none
  fi
}

# The received file is the sent one and then only 0x1A bytes, fewer than `limit` of them.
padded_match() {  # sent received limit
  local size got
  size=$(stat -c %s "$1")
  got=$(stat -c %s "$2")
  [ "$got" -ge "$size" ] && [ $((got - size)) -lt "$3" ] || return 1
  cmp -s -n "$size" "$1" "$2" || return 1
  [ -z "$(tail -c +$((size + 1)) "$2" | tr -d '\032' | head -c 1)" ]
}

# sx sends, pelmora receives: 128-byte blocks, then 1K blocks (sx -k); stripped and kept.
for size in "${sizes[@]}"; do
  for mode in kept stripped; do
    long_only_in "$size" "$mode" stripped || continue
    make_file "$work/sent" "$size"
    rm -f "$work/got"
    sx_options=(-q)
    receive_options=()
    [ "$mode" = stripped ] && receive_options=(--strip-padding) && sx_options+=(-k)
    (timeout 60 sx "${sx_options[@]}" "$work/sent" <"$work/line/a" >"$work/line/a" 2>"$work/sx.log") &
    sender=$!
    sleep 0.2
    timeout 60 "$pelmora" receive "${line_b[@]}" --protocol xmodem "${receive_options[@]}" \
      "$work/got" >/dev/null 2>"$work/receive.err"
    status=$?
    wait "$sender"
    sx_status=$?
    if [ "$size" -eq 0 ]; then
      # sx sends an empty file as its EOT alone (no block): an empty file.
      check "sx 0 B ($mode): sx exits 0" 0 "$sx_status"
      check "sx 0 B ($mode): receive exits 0" 0 "$status"
      check "sx 0 B ($mode): an empty file" 0 "$(stat -c %s "$work/got" 2>/dev/null || echo none)"
      continue
    fi
    check "sx $size B ($mode): sx exits 0" 0 "$sx_status"
    check "sx $size B ($mode): receive exits 0" 0 "$status"
    if [ "$mode" = stripped ]; then
      cmp -s "$work/sent" "$work/got"
      check "sx -k $size B: exact after --strip-padding" 0 $?
    else
      padded_match "$work/sent" "$work/got" 128
      check "sx $size B: the data, then under 128 bytes of 0x1A" 0 $?
    fi
  done
done

# pelmora sends, rx receives: CRC-16 (rx -c) in 1K blocks, and the checksum (rx) in 128-byte
# ones; either way the padding stays under 128 bytes.
for size in "${sizes[@]}"; do
  for mode in crc checksum; do
    long_only_in "$size" "$mode" crc || continue
    make_file "$work/sent" "$size"
    rm -f "$work/rx.got"
    rx_options=(-q -b)
    [ "$mode" = crc ] && rx_options+=(-c)
    timeout 60 "$pelmora" send "${line_a[@]}" --protocol xmodem "$work/sent" 2>"$work/send.err" &
    sender=$!
    sleep 0.2
    # rx takes a plain name only (its restricted mode refuses paths). At its exit rx drains and
    # then flushes its terminal's queues; on a pseudo-terminal that can discard its last answer,
    # the ACK of our EOT, before the null-modem has read it (one run in about 30). Through
    # socat's pipes that flush touches no terminal, and socat passes every byte on.
    (cd "$work" && timeout 60 socat FILE:"$work/line/b",raw,echo=0 \
      EXEC:"rx ${rx_options[*]} rx.got" 2>"$work/rx.log")
    rx_status=$?
    wait "$sender"
    status=$?
    check "rx $size B ($mode): send exits 0" 0 "$status"
    check "rx $size B ($mode): rx exits 0" 0 "$rx_status"
    padded_match "$work/sent" "$work/rx.got" 128
    check "rx $size B ($mode): the data, then under 128 bytes of 0x1A" 0 $?
  done
done

# pelmora to pelmora in 128-byte blocks, stripped: exact.
make_file "$work/sent" 5000
rm -f "$work/got"
timeout 60 "$pelmora" receive "${line_b[@]}" --protocol xmodem --strip-padding "$work/got" \
  >/dev/null &
receiver=$!
sleep 0.2
timeout 60 "$pelmora" send "${line_a[@]}" --protocol xmodem --block-size 128 "$work/sent"
check "pelmora to pelmora, 128-byte blocks: send exits 0" 0 $?
wait "$receiver"
check "pelmora to pelmora: receive exits 0" 0 $?
cmp -s "$work/sent" "$work/got"
check "pelmora to pelmora: exact after --strip-padding" 0 $?

# A sender that dies in the middle: no file under the name, the acknowledged data in NAME.part,
# and the receive fails once the line has been silent for --timeout.
make_file "$work/sent" 60000
rm -f "$work/got" "$work/got.part"
sx -q -k "$work/sent" <"$work/line/a" >"$work/line/a" 2>/dev/null &
sender=$!
(sleep 1.5; kill -9 "$sender" 2>/dev/null) &
killer=$!
timeout 60 "$pelmora" receive "${line_b[@]}" --protocol xmodem --timeout 2 "$work/got" \
  >/dev/null 2>"$work/receive.err"
check "a dead sender: the receive fails (124)" 124 $?
wait "$killer"
{ wait "$sender"; } 2>/dev/null
check "a dead sender: no file under its name" no "$([ -e "$work/got" ] && echo yes || echo no)"
part=$(stat -c %s "$work/got.part" 2>/dev/null || echo 0)
[ "$part" -gt 0 ] && [ "$part" -lt 60000 ] && [ $((part % 1024)) -eq 0 ] &&
  cmp -s -n "$part" "$work/sent" "$work/got.part"
check "a dead sender: NAME.part holds the acknowledged blocks ($part bytes)" 0 $?

[ "$failures" -eq 0 ]
