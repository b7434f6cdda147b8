#!/usr/bin/env bash
# The operating system's reasons in pelmora's failures across the virtual null-modem: each
# message names its object (the file, the line) and the system's reason, and the exit status
# is the result. 44: a taken name refused, a directory under the name, a file another program
# holds; 45: a write over the file size limit (from our sender and from lrzsz's sb); 47: a file
# that cannot be read; 43: the line going away. Usage: cli_reasons_test.sh PATH-TO-PELMORA
set -u
command -v sb >/dev/null || { echo "FAIL lrzsz's sb is needed"; exit 1; }
pelmora=$(realpath "$1")
# shellcheck source=../support/cli_line_support.sh
. "$(dirname "$0")/../support/cli_line_support.sh"

start_null_modem 115200
line_a=(--device "$work/line/a" --baud=115200)
line_b=(--device "$work/line/b" --baud=115200)
mkdir -p "$work/in"
head -c 5000 /dev/urandom >"$work/ONE.BIN"
head -c 200000 /dev/urandom >"$work/BIG.BIN"

# One YModem transfer: the receiver (options before the directory) runs in the background,
# the sender sends FILE; each side's status and last message land in $work/{send,receive}.*.
transfer() {  # "receiver options" file [a command to run the receiver under]
  local receive_options=$1 file=$2 under=${3:-}
  # shellcheck disable=SC2086
  $under timeout 60 "$pelmora" receive "${line_b[@]}" --protocol ymodem --quiet $receive_options \
    "$work/in" >/dev/null 2>"$work/receive.err" &
  local receiver=$!
  sleep 0.3
  timeout 60 "$pelmora" send "${line_a[@]}" --protocol ymodem --quiet "$file" 2>"$work/send.err"
  send_status=$?
  wait "$receiver"
  receive_status=$?
}

# 44: the name is taken and --existing=refuse keeps it.
printf 'old' >"$work/in/ONE.BIN"
transfer --existing=refuse "$work/ONE.BIN"
check "a refused name: status 44" 44 "$receive_status"
check "a refused name: message" "pelmora: cannot create $work/in/ONE.BIN: File exists (result 44)" \
  "$(tail -1 "$work/receive.err")"
check "a refused name: the old file stays" old "$(cat "$work/in/ONE.BIN")"
rm -rf "$work/in"/* "$work/in"/.[!.]*

# 44: a directory has the name; the data stays in NAME.part.
mkdir "$work/in/ONE.BIN"
transfer --overwrite "$work/ONE.BIN"
check "a directory under the name: status 44" 44 "$receive_status"
check "a directory under the name: message" \
  "pelmora: cannot store the file as $work/in/ONE.BIN: Is a directory (result 44)" \
  "$(tail -1 "$work/receive.err")"
cmp -s "$work/ONE.BIN" "$work/in/ONE.BIN.part"; check "a directory under the name: the data in NAME.part" 0 $?
rm -rf "$work/in"/* "$work/in"/.[!.]*

# 44: the file to send is held (locked) by another program.
flock -x "$work/ONE.BIN" sleep 20 &
locker=$!
sleep 0.2
transfer "" "$work/ONE.BIN"
kill "$locker"; wait "$locker" 2>/dev/null
check "a file in use: status 44" 44 "$send_status"
check "a file in use: message" "pelmora: cannot open $work/ONE.BIN: in use by another program (result 44)" \
  "$(tail -1 "$work/send.err")"
rm -rf "$work/in"/*

# 45: the receiver may write no more than 50 KiB per file (ulimit -f, with SIGXFSZ as the shell
# leaves it: the signal must not kill pelmora, the write fails instead).
size_limited() { (trap - XFSZ; ulimit -f 50; exec "$@"); }
transfer "" "$work/BIG.BIN" size_limited
check "over the file size limit: status 45" 45 "$receive_status"
check "over the file size limit: message" "pelmora: cannot write $work/in/BIG.BIN: File too large (result 45)" \
  "$(tail -1 "$work/receive.err")"
check "over the file size limit: where the data is" \
  "pelmora: the data received for $work/in/BIG.BIN is kept in $work/in/BIG.BIN.part" \
  "$(head -1 "$work/receive.err")"
check "over the file size limit: the sender was told (41)" 41 "$send_status"
check "over the file size limit: no hidden staging file is left" "" \
  "$(find "$work/in" -name '.*' -type f)"
rm -rf "$work/in"/*

# 45 against lrzsz's sb: the block whose write fails was acknowledged already; the two CANs
# that follow make sb give up by itself (neither success nor the bound's 124).
mkdir -p "$work/out"
cp "$work/BIG.BIN" "$work/out/BIG.BIN"
size_limited timeout 60 "$pelmora" receive "${line_b[@]}" --protocol ymodem --quiet "$work/in" \
  >/dev/null 2>"$work/receive.err" &
receiver=$!
sleep 0.3
(cd "$work/out" && timeout 60 sb -k BIG.BIN <"$work/line/a" >"$work/line/a" 2>/dev/null)
sb_status=$?
wait "$receiver"
receive_status=$?
check "over the file size limit, from sb: status 45" 45 "$receive_status"
check "over the file size limit, from sb: message" \
  "pelmora: cannot write $work/in/BIG.BIN: File too large (result 45)" "$(tail -1 "$work/receive.err")"
check "over the file size limit, from sb: sb gave up by itself" yes \
  "$([ "$sb_status" -ne 0 ] && [ "$sb_status" -ne 124 ] && echo yes || echo "no ($sb_status)")"
rm -rf "$work/in"/*

# 47: a regular file whose read the system refuses (the loopback device has no link speed).
unreadable=/sys/class/net/lo/speed
if [ -f "$unreadable" ] && ! cat "$unreadable" >/dev/null 2>&1; then
  transfer "" "$unreadable"
  check "an unreadable file: status 47" 47 "$send_status"
  check "an unreadable file: message" "pelmora: cannot read $unreadable: Invalid argument (result 47)" \
    "$(tail -1 "$work/send.err")"
else
  echo "skip an unreadable file: $unreadable is not there to refuse a read"
fi
rm -rf "$work/in"/*

# 43: the line goes away mid-transfer (the null-modem ends): both sides say so.
timeout 60 "$pelmora" receive "${line_b[@]}" --protocol ymodem --quiet "$work/in" \
  >/dev/null 2>"$work/receive.err" &
receiver=$!
sleep 0.3
timeout 60 "$pelmora" send "${line_a[@]}" --protocol ymodem --quiet "$work/BIG.BIN" 2>"$work/send.err" &
sender=$!
sleep 1
kill "$nullmodem_pid"; wait "$nullmodem_pid"; nullmodem_pid=
wait "$sender"; send_status=$?
wait "$receiver"; receive_status=$?
check "the line goes away: send status 43" 43 "$send_status"
check "the line goes away: send message" \
  "pelmora: the line on $work/line/a went away (hung up or removed) (result 43)" "$(tail -1 "$work/send.err")"
check "the line goes away: receive status 43" 43 "$receive_status"
check "the line goes away: receive message" \
  "pelmora: the line on $work/line/b went away (hung up or removed) (result 43)" "$(tail -1 "$work/receive.err")"

[ "$failures" -eq 0 ]
