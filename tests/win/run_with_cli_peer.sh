#!/bin/bash
# Runs a Windows program under Wine with COM1 mapped to a virtual null-modem whose far end is
# the native CLI, and checks what crossed the line:
#
#   run_with_cli_peer.sh PELMORA_CLI WINE receive|send PROGRAM [ARGUMENTS ...]
#
#   receive: `pelmora receive --protocol ymodem` into WORK/received. The program sends; every
#            file that arrives must equal the file of that name under WORK/send, and at least
#            one must arrive. WORK/send/PELSEND.BIN is ready to be sent.
#   send:    `pelmora send --protocol ymodem WORK/outgoing/PLIK.BIN`. The program receives it
#            into a folder of its own under WORK; the file must arrive there byte for byte.
#
# The program finds the line in the environment: PELMORA_TEST_PEER (the mode),
# PELMORA_TEST_PORT (1), PELMORA_TEST_BAUD_INDEX (the BaudRate index), PELMORA_TEST_DIR (WORK
# as a Windows path) and PELMORA_TEST_SEND_FILE (WORK/send/PELSEND.BIN as a Windows path). In
# ARGUMENTS, @FILE@, @PORT@ and @BAUD@ stand for the same. WINEPREFIX must name an initialised prefix in which PELMORA.OCX is registered; the
# script sets its COM1 mapping, so nothing else that uses COM1 may run meanwhile.
set -euo pipefail

cli=${1:?native pelmora}
wine=${2:?wine}
mode=${3:?receive or send}
program=${4:?program}
shift 4
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=${WINEDEBUG:--all}
baud=115200
baud_index=11

work=$(mktemp -d /tmp/pelmora-wine-peer.XXXXXX)
pids=()
line_a=/nonexistent
wine_holds_line() {
  local pid fd
  for pid in $(pgrep '^wineserver'); do
    for fd in /proc/"$pid"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "$line_a" ] && return 0
    done
  done
  return 1
}
cleanup() {
  for _ in $(seq 1 100); do
    wine_holds_line || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
windows() { local path=${1//\//\\}; printf 'Z:%s' "$path"; }

mkdir -p "$work/send" "$work/received" "$work/outgoing"
# Files whose length is no multiple of the block size, with every byte value in them.
make_file() {
  head -c "$2" /dev/urandom >"$1"
  for value in $(seq 0 255); do printf "\\$(printf %03o "$value")"; done >>"$1"
}
make_file "$work/send/PELSEND.BIN" 40000
make_file "$work/outgoing/PLIK.BIN" 30000

fifo="$work/line.fifo"
mkfifo "$fifo"
"$cli" nullmodem --baud "$baud" >"$fifo" &
pids+=($!)
exec 9<"$fifo"
read -r -t 10 tag_a line_a <&9 && read -r -t 10 tag_b line_b <&9 ||
  { echo "no devices from pelmora nullmodem" >&2; exit 1; }
exec 9<&-
[ "$tag_a" = A ] && [ "$tag_b" = B ] || { echo "unexpected nullmodem output" >&2; exit 1; }

case $mode in
  receive)
    "$cli" receive --device "$line_b" --baud "$baud" --protocol ymodem --quiet --timeout 60 \
      "$work/received" &
    ;;
  send)
    "$cli" send --device "$line_b" --baud "$baud" --protocol ymodem --quiet --timeout 60 \
      "$work/outgoing/PLIK.BIN" &
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
peer=$!
pids+=("$peer")

# As run_ocx_transfer_test.sh: a session applies the old mapping first; then the registry and
# the link name the new device, held for a moment against a late writer.
/usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1 || true
/usr/lib/wine/wine64 reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$line_a" /f >/dev/null
for _ in $(seq 1 20); do
  ln -sfn "$line_a" "$WINEPREFIX/dosdevices/com1"
  sleep 0.1
done

send_file=$(windows "$work/send/PELSEND.BIN")
arguments=()
for argument in "$@"; do
  argument=${argument//@FILE@/$send_file}
  argument=${argument//@PORT@/1}
  argument=${argument//@BAUD@/$baud_index}
  arguments+=("$argument")
done

status=0
PELMORA_TEST_PEER=$mode PELMORA_TEST_PORT=1 PELMORA_TEST_BAUD_INDEX=$baud_index \
PELMORA_TEST_DIR=$(windows "$work") \
PELMORA_TEST_SEND_FILE=$send_file \
  timeout 240 "$wine" "$program" "${arguments[@]}" || status=$?
[ "$status" = 0 ] || echo "FAIL: the program ended with status $status" >&2

for _ in $(seq 1 100); do
  kill -0 "$peer" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$peer" 2>/dev/null; then
  echo "FAIL: pelmora $mode did not finish" >&2
  status=1
elif ! wait "$peer"; then
  echo "FAIL: pelmora $mode failed" >&2
  status=1
fi

case $mode in
  receive)
    arrived=0
    for file in "$work/received"/*; do
      [ -f "$file" ] || continue
      arrived=$((arrived + 1))
      name=$(basename "$file")
      source=$(find "$work/send" -type f -name "$name" | head -1)
      if [ -z "$source" ] || ! cmp -s "$source" "$file"; then
        echo "FAIL: $name arrived, but no sent file equals it" >&2
        status=1
      else
        echo "received $name: $(stat -c %s "$file") bytes, identical"
      fi
    done
    [ "$arrived" -gt 0 ] || { echo "FAIL: nothing arrived" >&2; status=1; }
    ;;
  send)
    found=$(find "$work" -path "$work/outgoing" -prune -o -type f -name PLIK.BIN -print | head -1)
    if [ -z "$found" ] || ! cmp -s "$work/outgoing/PLIK.BIN" "$found"; then
      echo "FAIL: PLIK.BIN did not arrive intact (found: ${found:-nothing})" >&2
      status=1
    else
      echo "received ${found#"$work"/}: $(stat -c %s "$found") bytes, identical"
    fi
    ;;
esac
exit "$status"
