#!/usr/bin/env bash
# The command's own thread sleeps while the line is silent: with no peer at the other end of
# the null-modem, `pelmora receive` and `pelmora send` (quiet, and with the progress line on a
# terminal) must not wake their main thread at a fixed pace. It may wake for the --timeout
# watch (every 6 s at the default 60 s) and, once a peer was heard, for the line's clock (once
# a second); a fixed 100 ms tick shows as some 30 wake-ups over the 3 s looked at. A stop
# signal must still end a silent wait at once.
# Usage: cli_wakeups_test.sh PATH-TO-PELMORA
set -u
pelmora=$(realpath "$1")
# shellcheck source=../support/cli_line_support.sh
. "$(dirname "$0")/../support/cli_line_support.sh"

command -v script >/dev/null || { echo "FAIL script(1) (util-linux) is needed"; exit 1; }

WINDOW=3  # seconds looked at
running=()
stop_all() { for pid in "${running[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done; }
trap 'stop_all; cleanup' EXIT

# The main thread's voluntary context switches so far.
switches() { awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$1/task/$1/status" 2>/dev/null; }

# Wake-ups of PID's main thread over WINDOW seconds, after a second to settle.
wakeups() {
  local before after
  sleep 1
  before=$(switches "$1")
  sleep "$WINDOW"
  after=$(switches "$1")
  [ -n "$before" ] && [ -n "$after" ] || { echo 999; return; }
  echo $((after - before))
}

# The pelmora started by `script` as PID's child.
child_of() {
  local pid
  for _ in $(seq 50); do
    pid=$(pgrep -P "$1" -x pelmora) && { echo "$pid"; return; }
    sleep 0.1
  done
}

start_null_modem 115200
head -c 20000 /dev/urandom >"$work/F.BIN"
mkdir -p "$work/in"
line=(--device "$work/line/a" --baud 115200)

# label | on a terminal (yes/no) | command | its arguments after the line
cases=(
  "receive --quiet|no|receive|--protocol ymodem --quiet $work/in"
  "receive, the waiting line|yes|receive|--protocol ymodem $work/in"
  "send --quiet|no|send|--protocol ymodem --quiet $work/F.BIN"
  "send, the waiting line|yes|send|--protocol ymodem $work/F.BIN"
  "receive --timeout 0 --quiet|no|receive|--protocol ymodem --timeout 0 --quiet $work/in"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r label tty command args <<<"$entry"
  # shellcheck disable=SC2086  # the arguments are split on purpose
  if [ "$tty" = yes ]; then
    TERM=xterm script -qefc "stty cols 100; exec '$pelmora' $command ${line[*]} $args" /dev/null \
      >/dev/null 2>&1 </dev/null &
    holder=$!
    pid=$(child_of "$holder")
  else
    "$pelmora" $command "${line[@]}" $args >/dev/null 2>&1 &
    holder=$!
    pid=$holder
  fi
  running+=("$holder")
  count=$(wakeups "$pid")
  [ "$count" -le 4 ]
  check "$label: the main thread sleeps while the line is silent ($count wake-ups in $WINDOW s)" 0 $?
  kill "$holder" "$pid" 2>/dev/null
  wait "$holder" 2>/dev/null
done

# A stop signal ends a silent wait that nothing else would wake.
"$pelmora" receive "${line[@]}" --protocol ymodem --timeout 0 "$work/in" 2>"$work/err" &
receiver=$!
running+=("$receiver")
sleep 1
kill -s INT "$receiver"
for _ in $(seq 50); do kill -0 "$receiver" 2>/dev/null || break; sleep 0.1; done
kill -0 "$receiver" 2>/dev/null
check "SIGINT ends a silent wait within 5 s" 1 $?
wait "$receiver"
check "SIGINT: exit 130" 130 $?
check "SIGINT: message" "pelmora: interrupted by SIGINT; the transfer was broken off" \
  "$(tail -1 "$work/err")"

[ "$failures" -eq 0 ]
