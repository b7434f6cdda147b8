#!/bin/bash
# Runs serial_win_bench.exe under Wine with COM1 on a pseudo-terminal whose far end echoes
# (the native serial_pty_echo), and prints, for each stretch the bench marks, the wake-ups
# (context switches) and CPU time of every thread of the Wine process that woke, read from
# /proc: under Wine each Windows thread is a Linux thread.
#
#   WINEPREFIX=... run_wine_bench.sh ECHO_HELPER BENCH_EXE [WINE]
set -euo pipefail
echo_helper=${1:?echo helper}
bench_exe=${2:?bench executable}
wine=${3:-/usr/lib/wine/wine64}
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=${WINEDEBUG:--all}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# Figures of every thread: "tid ticks switches".
snapshot() {
  local pid=$1 task
  for task in /proc/"$pid"/task/*; do
    local stat ticks switches
    stat=$(cat "$task/stat" 2>/dev/null) || continue
    ticks=$(echo "${stat##*) }" | awk '{print $12 + $13}')
    switches=$(awk '/ctxt_switches/ {s += $2} END {print s}' "$task/status" 2>/dev/null)
    echo "${task##*/} $ticks $switches"
  done
}

mkfifo "$work/out"
bash "$here/../../tests/serial/run_wine_com_test.sh" "$echo_helper" "$bench_exe" "$wine" \
  >"$work/out" &
pid=""
hz=$(getconf CLK_TCK)
while read -r word name rest; do
  if [ -z "$pid" ]; then  # the Wine process that runs the bench
    # Wine names the process after the program (the kernel keeps 15 characters of it).
    pid=$(pgrep -n -x "$(basename "$bench_exe" | cut -c1-15)" || true)
  fi
  case $word in
    begin) snapshot "$pid" >"$work/$name.before"; started=$(date +%s.%N) ;;
    end)
      snapshot "$pid" >"$work/$name.after"
      seconds=$(echo "$(date +%s.%N) - $started" | bc)
      echo "$name (${seconds%???????} s), threads of the Wine process that woke:"
      join "$work/$name.before" "$work/$name.after" | awk -v s="$seconds" -v hz="$hz" '
        { w = $5 - $3; c = ($4 - $2) / hz
          if (w > 0) printf "  tid %s: %d wake-ups (%.1f/s), %.2f s CPU (%.1f%% of a core)\n", $1, w, w / s, c, 100 * c / s }'
      ;;
    *) echo "$word $name $rest" ;;
  esac
done <"$work/out"
