#!/bin/bash
# Runs the Windows channel test (win_com_test.exe) under Wine against COM1, which is mapped to
# a pseudo-terminal whose far end echoes every byte (the native serial_pty_echo helper).
#
#   run_wine_com_test.sh ECHO_HELPER TEST_EXE [WINE] [gtest arguments ...]
#
# ECHO_HELPER: the native build's tests/serial/serial_pty_echo. TEST_EXE: a cross build's
# tests/serial/serial_win_com_test.exe. WINE: /usr/lib/wine/wine64 for x64 (default), wine for
# x86. WINEPREFIX must name an initialised prefix; the script sets its COM1 mapping.
# PTY_ECHO_ARGS, when set, goes to the echo helper (for example --hang-up-on TEXT).
set -euo pipefail

echo_helper=${1:?echo helper}
test_exe=${2:?test executable}
wine=${3:-/usr/lib/wine/wine64}
shift $(( $# < 3 ? $# : 3 ))
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=${WINEDEBUG:--all}

read -r -a echo_args <<<"${PTY_ECHO_ARGS:-}"
coproc ECHO { exec "$echo_helper" "${echo_args[@]}"; }
echo_pid=$ECHO_PID
trap 'kill "$echo_pid" 2>/dev/null || true; wait "$echo_pid" 2>/dev/null || true' EXIT

read -r -t 10 tag device <&"${ECHO[0]}" || { echo "no device from $echo_helper" >&2; exit 1; }
[ "$tag" = A ] || { echo "unexpected line from $echo_helper: $tag $device" >&2; exit 1; }

# COM1 maps to a link of our own that points at this run's pseudo-terminal, so the mapping
# stays the same from run to run: Wine reads it only when its server starts, and a running
# server (other programs of the prefix) need not be disturbed. The mapping lives in the 64-bit
# registry view, which serves 32-bit programs too.
link="$WINEPREFIX/pelmora-com1"
ln -sfn "$device" "$link"
if [ "$(readlink "$WINEPREFIX/dosdevices/com1" 2>/dev/null)" != "$link" ]; then
  /usr/lib/wine/wine64 reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$link" /f >/dev/null
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
fi

"$wine" "$test_exe" "$@"
