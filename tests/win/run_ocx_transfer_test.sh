#!/bin/bash
# Runs a Windows program under Wine (a host's transfer tests) against two COM ports mapped to
# virtual null-modems of the native CLI:
#   COM1: `pelmora receive --protocol ymodem` at the far end; the program sends one file to
#         it, which must arrive byte for byte;
#   COM2: nobody at the far end; a send there waits until BreakTransmission.
#
#   run_ocx_transfer_test.sh PELMORA_CLI WINE PROGRAM [ARGUMENTS ...]
#
# PELMORA_CLI: the native build's cli/pelmora. WINE: /usr/lib/wine/wine64 for x64, wine for
# x86. PROGRAM: a cross build's test executable; it finds the line in the environment
# (PELMORA_TEST_SEND_PORT, PELMORA_TEST_SILENT_PORT, PELMORA_TEST_BAUD_INDEX and
# PELMORA_TEST_SEND_FILE). WINEPREFIX must name an initialised prefix in which PELMORA.OCX is
# registered; the script sets its COM1 and COM2 mappings.
set -euo pipefail

cli=${1:?native pelmora}
wine=${2:?wine}
program=${3:?test program}
shift 3
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=${WINEDEBUG:--all}
baud=115200
baud_index=11

work=$(mktemp -d)
pids=()
send_a=/nonexistent silent_a=/nonexistent
# Whether a Wine server still holds the devices behind COM1 or COM2.
wine_holds_lines() {
  local pid fd
  for pid in $(pgrep '^wineserver'); do
    for fd in /proc/"$pid"/fd/*; do
      case $(readlink "$fd" 2>/dev/null) in
        "$send_a" | "$silent_a") return 0 ;;
      esac
    done
  done
  return 1
}
cleanup() {
  # Wine's server still holds COM1 and COM2 for a moment after the test has exited: let it
  # close them before the pseudo-terminals go (at most 10 s).
  for _ in $(seq 1 100); do
    wine_holds_lines || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A file whose length is no multiple of the block size, with every byte value in it.
mkdir -p "$work/send" "$work/received"
sent="$work/send/PELSEND.BIN"
head -c 45000 /dev/urandom >"$sent"
for value in $(seq 0 255); do printf "\\$(printf %03o "$value")"; done >>"$sent"

# Starts a null-modem; sets the named variables to its two device paths.
start_line() {  # variable-for-A variable-for-B
  local fifo="$work/line.$1"
  mkfifo "$fifo"
  "$cli" nullmodem --baud "$baud" >"$fifo" &
  pids+=($!)
  local tag_a device_a tag_b device_b
  exec 9<"$fifo"
  read -r -t 10 tag_a device_a <&9 && read -r -t 10 tag_b device_b <&9 ||
    { echo "no devices from pelmora nullmodem" >&2; exit 1; }
  exec 9<&-
  [ "$tag_a" = A ] && [ "$tag_b" = B ] || { echo "unexpected nullmodem output" >&2; exit 1; }
  printf -v "$1" %s "$device_a"
  printf -v "$2" %s "$device_b"
}
start_line send_a send_b
start_line silent_a silent_b

"$cli" receive --device "$send_b" --baud "$baud" --protocol ymodem --quiet "$work/received" &
receiver=$!
pids+=("$receiver")

# The mapping lives in the 64-bit registry view, which serves 32-bit programs too. Wine turns
# it into its COM devices (links in dosdevices) when its session starts, and a link still
# naming an earlier pseudo-terminal would send the test to whatever has that number now. So:
# let a session start first (it applies the old mapping), then write the registry and the
# links to the same devices, and hold the links for a moment against a late writer.
/usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1 || true
/usr/lib/wine/wine64 reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$send_a" /f >/dev/null
/usr/lib/wine/wine64 reg add 'HKLM\Software\Wine\Ports' /v COM2 /d "$silent_a" /f >/dev/null
for _ in $(seq 1 20); do
  ln -sfn "$send_a" "$WINEPREFIX/dosdevices/com1"
  ln -sfn "$silent_a" "$WINEPREFIX/dosdevices/com2"
  sleep 0.1
done
echo "COM1 -> $(readlink "$WINEPREFIX/dosdevices/com1") (receiver on $send_b)," \
     "COM2 -> $(readlink "$WINEPREFIX/dosdevices/com2")"

status=0
PELMORA_TEST_SEND_PORT=1 PELMORA_TEST_SILENT_PORT=2 PELMORA_TEST_BAUD_INDEX=$baud_index \
PELMORA_TEST_SEND_FILE="Z:${sent//\//\\}" \
  "$wine" "$program" "$@" || status=$?

# The receiver ends with the batch; give it a moment to close its file.
for _ in $(seq 1 100); do
  kill -0 "$receiver" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$receiver" 2>/dev/null; then
  echo "FAIL: pelmora receive did not finish" >&2
  status=1
elif ! wait "$receiver"; then
  echo "FAIL: pelmora receive failed" >&2
  status=1
fi
if ! cmp "$sent" "$work/received/PELSEND.BIN"; then
  echo "FAIL: the received file differs from the sent one" >&2
  status=1
else
  echo "received $(stat -c %s "$work/received/PELSEND.BIN") bytes, identical"
fi
exit "$status"
