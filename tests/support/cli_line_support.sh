# Shared start of the end-to-end scripts that drive the pelmora command across its own
# virtual null-modem. Sourced, after `pelmora` has been set to the command under test:
#   work             a scratch folder, removed on exit (with the null-modem stopped)
#   check DESCRIPTION EXPECTED ACTUAL
#                    prints ok/FAIL and counts the failures in `failures`
#   start_null_modem BAUD
#                    starts `pelmora nullmodem` with its ends linked as $work/line/a and
#                    $work/line/b (its output in $work/nullmodem.out); exits the script if the
#                    links do not appear within 5 s. Both ends are set raw without echo: an
#                    end that no program holds open must stay silent, as an unplugged line
#                    does, instead of echoing what the other end sends.
# A script ends with `[ "$failures" -eq 0 ]`.
work=$(mktemp -d)
failures=0
nullmodem_pid=
cleanup() {
  [ -n "$nullmodem_pid" ] && kill "$nullmodem_pid" 2>/dev/null && wait "$nullmodem_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # description expected actual
  if [ "$2" = "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}

start_null_modem() {  # baud
  "$pelmora" nullmodem --baud "$1" --link "$work/line" >"$work/nullmodem.out" &
  nullmodem_pid=$!
  for _ in $(seq 50); do [ -e "$work/line/b" ] && break; sleep 0.1; done
  [ -e "$work/line/b" ] || { echo "FAIL the null-modem did not start"; exit 1; }
  stty -F "$work/line/a" raw -echo
  stty -F "$work/line/b" raw -echo
}
