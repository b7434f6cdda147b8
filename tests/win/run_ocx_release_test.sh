#!/bin/bash
# A host lets go of a control mid-transfer: under Wine the program sends a file by YModem on
# COM1 and releases the control (its last reference) while the file is under way; at the far
# end of the virtual null-modem the native CLI receives. The receiver must be told the protocol's
# way (CAN: it ends with 41, the peer cancelled) and end promptly, not wait for its own timeout.
#
#   run_ocx_release_test.sh PELMORA_CLI WINE PROGRAM [ARGUMENTS ...]
#
# The program finds the line in the environment (PELMORA_TEST_SEND_PORT,
# PELMORA_TEST_BAUD_INDEX, PELMORA_TEST_SEND_FILE). WINEPREFIX must name an initialised prefix
# in which PELMORA.OCX is registered; the script sets its COM1 mapping.
set -euo pipefail

cli=${1:?native pelmora}
wine=${2:?wine}
program=${3:?test program}
shift 3
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=${WINEDEBUG:--all}
baud=115200
baud_index=11
# The receiver's own limit: far beyond the prompt end a cancel brings.
receiver_timeout=40
prompt_seconds=5

work=$(mktemp -d)
pids=()
line_a=/nonexistent
cleanup() {
  for _ in $(seq 1 100); do
    holds=0
    for pid in $(pgrep '^wineserver'); do
      for fd in /proc/"$pid"/fd/*; do
        [ "$(readlink "$fd" 2>/dev/null)" = "$line_a" ] && holds=1
      done
    done
    [ "$holds" = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/received"
sent="$work/PELBIG.BIN"
head -c 400000 /dev/urandom >"$sent"

fifo="$work/line"
mkfifo "$fifo"
"$cli" nullmodem --baud "$baud" >"$fifo" &
pids+=($!)
exec 9<"$fifo"
read -r -t 10 tag_a line_a <&9 && read -r -t 10 tag_b line_b <&9 ||
  { echo "no devices from pelmora nullmodem" >&2; exit 1; }
exec 9<&-
[ "$tag_a" = A ] && [ "$tag_b" = B ] || { echo "unexpected nullmodem output" >&2; exit 1; }

"$cli" receive --device "$line_b" --baud "$baud" --protocol ymodem --quiet \
  --timeout "$receiver_timeout" "$work/received" &
receiver=$!
pids+=("$receiver")

/usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1 || true
/usr/lib/wine/wine64 reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$line_a" /f >/dev/null
for _ in $(seq 1 20); do
  ln -sfn "$line_a" "$WINEPREFIX/dosdevices/com1"
  sleep 0.1
done

status=0
PELMORA_TEST_SEND_PORT=1 PELMORA_TEST_BAUD_INDEX=$baud_index \
PELMORA_TEST_SEND_FILE="Z:${sent//\//\\}" \
  "$wine" "$program" "$@" || status=$?
released=$(date +%s)

# The receiver must end by itself, soon after the release, as a cancelled transfer.
for _ in $(seq 1 $((prompt_seconds * 10))); do
  kill -0 "$receiver" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$receiver" 2>/dev/null; then
  echo "FAIL: the receiver still waits ${prompt_seconds} s after the release: nobody told it" >&2
  exit 1
fi
received_status=0
wait "$receiver" || received_status=$?
echo "the receiver ended $(( $(date +%s) - released )) s after the host, with status $received_status"
if [ "$received_status" != 41 ]; then
  echo "FAIL: the receiver ended with $received_status, not 41 (the peer cancelled)" >&2
  status=1
fi
exit "$status"
