#!/usr/bin/env bash
# wakeups.sh PID SECONDS: the wake-ups per second of each thread of a process over SECONDS, from
# the context-switch counters in /proc/PID/task/*/status (voluntary: the thread blocked or slept
# and was woken; involuntary: it was preempted). A thread that waits well for a silent peer
# sleeps in the kernel until a byte or its deadline comes, and shows next to no switches; one
# that polls shows about 1000 / its pass in milliseconds.
#
# Prints one line per thread that lived through the whole window, then the process's total;
# threads that began or ended inside the window are listed apart (their counts are partial).
set -u
export LC_ALL=C

usage() {
  echo "usage: bench/serial/wakeups.sh PID SECONDS" >&2
  exit 2
}

[ $# -eq 2 ] || usage
pid=$1
seconds=$2
[[ $pid =~ ^[0-9]+$ ]] || usage
[[ $seconds =~ ^[0-9]+([.][0-9]+)?$ ]] || usage
[ -d "/proc/$pid/task" ] || {
  echo "wakeups.sh: no process $pid" >&2
  exit 1
}

# One line per thread: tid voluntary involuntary name wchan (the kernel function it sleeps in,
# which tells a timed sleep from a wait on the line).
snapshot() {
  local status tid name voluntary involuntary wchan
  for status in /proc/"$pid"/task/*/status; do
    tid=${status#/proc/"$pid"/task/}
    tid=${tid%/status}
    name="" voluntary="" involuntary=""
    while IFS=$':\t' read -r key value; do
      case $key in
        Name) name=${value//[[:space:]]/_} ;;
        voluntary_ctxt_switches) voluntary=${value//[[:space:]]/} ;;
        nonvoluntary_ctxt_switches) involuntary=${value//[[:space:]]/} ;;
      esac
    done <"$status" 2>/dev/null
    wchan=$(tr -c '[:alnum:]_\n' _ <"/proc/$pid/task/$tid/wchan" 2>/dev/null)
    [ -n "$voluntary" ] && echo "$tid $voluntary $involuntary $name ${wchan:--}"
  done
}

before=$(snapshot)
sleep "$seconds"
[ -d "/proc/$pid/task" ] || {
  echo "wakeups.sh: process $pid ended inside the window" >&2
  exit 1
}
after=$(snapshot)

awk -v seconds="$seconds" -v pid="$pid" '
  NR == FNR { v0[$1] = $2; i0[$1] = $3; n0[$1] = $4; next }
  {
    if ($1 in v0) {
      dv = $2 - v0[$1]; di = $3 - i0[$1]
      line[++count] = sprintf("%8d %-16s %10.1f %10.1f %10.1f  %s", $1, $4, dv / seconds,
                              di / seconds, (dv + di) / seconds, $5)
      tv += dv; ti += di
      seen[$1] = 1
    } else {
      born[++nborn] = sprintf("%8d %-16s (began inside the window)", $1, $4)
    }
  }
  END {
    printf "process %s over %s s: context switches per second\n", pid, seconds
    printf "%8s %-16s %10s %10s %10s  %s\n", "thread", "name", "voluntary", "involunt.", "total",
           "sleeps in"
    for (k = 1; k <= count; ++k) print line[k]
    printf "%8s %-16s %10.1f %10.1f %10.1f\n", "all", "", tv / seconds, ti / seconds,
           (tv + ti) / seconds
    for (k = 1; k <= nborn; ++k) print born[k]
    for (t in v0) if (!(t in seen)) printf "%8d %-16s (ended inside the window)\n", t, n0[t]
  }
' <(echo "$before") <(echo "$after")
