#!/usr/bin/env bash
# End to end checks of `pelmora send` and `pelmora receive`: the conventions of the command
# line, every check made before the line is opened (status 2, the device untouched), the
# device's own reasons, --timeout on each protocol, the signals, and a YModem batch across the
# virtual null-modem. Usage: cli_command_test.sh PATH-TO-PELMORA
set -u
pelmora=$(realpath "$1")
# shellcheck source=../support/cli_line_support.sh
. "$(dirname "$0")/../support/cli_line_support.sh"

# --- conventions ---
out=$("$pelmora" --version); check "--version" 0 $?
[[ $out =~ ^pelmora\ [0-9]+\.[0-9]+\.[0-9]+$ ]]; check "--version prints the version" 0 $?
for command in send receive nullmodem demo; do
  check "$command --version" "$out" "$("$pelmora" "$command" --version 2>&1)"
done
for command in send nullmodem demo; do
  msg=$("$pelmora" "$command" --bogus 2>&1); status=$?
  check "$command: an unknown argument is a usage error" 2 "$status"
  check "$command: an unknown argument ends with the Try line" "Try 'pelmora $command --help'." \
    "$(tail -1 <<<"$msg")"
done
"$pelmora" send --help | head -1 | grep -q '^Usage: pelmora send'; check "send --help starts Usage:" 0 $?
"$pelmora" nullmodem --help | head -1 | grep -q '^Usage: pelmora nullmodem'; check "nullmodem --help starts Usage:" 0 $?
"$pelmora" send -h | grep -q '^  124  no byte crossed the line'; check "--help lists the exit statuses" 0 $?
"$pelmora" frobnicate >/dev/null 2>&1; check "unknown command" 2 $?
out=$("$pelmora" send --protocol ymodem 2>&1); check "no path is a usage error" 2 $?
check "usage error message" "pelmora: a PATH to send is required
Try 'pelmora send --help'." "$out"
out=$("$pelmora" send --protocol=ymodem --quiet=yes x 2>&1); check "a flag with a value" 2 $?
check "a flag with a value: message" "pelmora: option --quiet takes no value" "$(head -1 <<<"$out")"

# --- checks before the line is opened ---
# The device of these cases is a FIFO: a refusal must come before anything opens it, and under
# strace not one open of it may show.
mkfifo "$work/fifo"
mkdir -p "$work/in" "$work/readonly"
chmod 555 "$work/readonly"
printf 'hello\n' >"$work/hello.txt"
printf 'stock' >"$work/a-rather-long-file-name.tar.gz"
printf '14 bytes here!' >"$work/zażółć.bin"   # 6 + 4 bytes of name: 14 bytes
head -c 25 /dev/zero >"$work/stock.dat"
extra_env=()  # variables for the command of `refused`
have_strace=0
command -v strace >/dev/null && have_strace=1
refused() {  # description expected-message args...
  local description=$1 message=$2
  shift 2
  local status
  if [ "$have_strace" = 1 ]; then
    # (LeakSanitizer cannot run under ptrace: an ASan build leaves it off here.)
    out=$(strace -f -qq -e trace=open,openat -o "$work/strace" timeout 10 env "${extra_env[@]}" \
      ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$pelmora" "$@" 2>&1)
    status=$?
    grep -q "\"$work/fifo\"" "$work/strace"; check "$description: the device stays untouched" 1 $?
  else
    out=$(timeout 10 env "${extra_env[@]}" "$pelmora" "$@" 2>&1)
    status=$?
  fi
  check "$description: status 2" 2 "$status"
  check "$description: message" "pelmora: $message" "$(head -1 <<<"$out")"
}
fifo=(--device "$work/fifo")
refused "protocol code 9999" "--protocol 9999: pelmora send handles bht (1018), block (4809), ymodem (6201) and xmodem (6100)" \
  send "${fifo[@]}" --protocol 9999 "$work/hello.txt"
refused "bht-buffer is no send" "--protocol bht-buffer: pelmora send handles bht (1018), block (4809), ymodem (6201) and xmodem (6100)" \
  send "${fifo[@]}" --protocol bht-buffer "$work/hello.txt"
refused "a missing file" "cannot read $work/none.txt: No such file or directory" \
  send "${fifo[@]}" --protocol ymodem "$work/hello.txt" "$work/none.txt"
refused "a directory to send" "cannot read $work/in: a directory, not a regular file" \
  send "${fifo[@]}" --protocol block "$work/in"
# Names over 12 bytes fit block 0 and pass the name checks: only the device is refused.
refused "a long YModem name, second of three" "cannot open $work/fifo: a FIFO, not a terminal" \
  send "${fifo[@]}" --protocol ymodem "$work/hello.txt" "$work/a-rather-long-file-name.tar.gz" "$work/stock.dat"
refused "a YModem name of 10 characters and 14 bytes" "cannot open $work/fifo: a FIFO, not a terminal" \
  send "${fifo[@]}" --protocol YModem "$work/zażółć.bin"
refused "bht without --field-sizes" "--protocol bht needs --field-sizes (the record layout)" \
  send "${fifo[@]}" --protocol bht "$work/stock.dat"
refused "a field of 100 bytes" "--field-sizes: a field has 0..99 bytes, not 100" \
  send "${fifo[@]}" --protocol bht --field-sizes 100 "$work/stock.dat"
refused "a partial BHT record" \
  "$work/stock.dat: 25 bytes are not a whole number of 10-byte records (5 bytes left over after record 2)" \
  send "${fifo[@]}" --protocol bht --field-sizes 4,6 "$work/stock.dat"
refused "a BHT name of 13 bytes" "--name 'THIRTEENBYTES': a BHT heading name has at most 12 bytes, this one 13" \
  send "${fifo[@]}" --protocol bht --name THIRTEENBYTES --field-sizes 5 "$work/stock.dat"
refused "a block name of 15 bytes" "--name 'fifteen-bytes.x': a block transmission name has at most 14 bytes, this one 15" \
  send "${fifo[@]}" --protocol block --name fifteen-bytes.x "$work/hello.txt"
refused "a missing receive directory" "cannot write into $work/nowhere: No such file or directory" \
  receive "${fifo[@]}" --protocol ymodem "$work/nowhere"
refused "a file as receive directory" "cannot write into $work/hello.txt: not a directory" \
  receive "${fifo[@]}" --protocol ymodem "$work/hello.txt"
refused "a block receive into a directory" "cannot write $work/in: a directory" \
  receive "${fifo[@]}" --protocol block "$work/in"
refused "an --output in a missing directory" \
  "cannot write into $work/nowhere (for $work/nowhere/records): No such file or directory" \
  receive "${fifo[@]}" --protocol bht-buffer --output "$work/nowhere/records"
if [ "$(id -u)" != 0 ]; then  # root writes anywhere
  refused "an --output in a read-only directory" \
    "cannot write into $work/readonly (for $work/readonly/r): Permission denied" \
    receive "${fifo[@]}" --protocol bht-buffer --output "$work/readonly/r"
fi
refused "receive code 7" \
  "--protocol 7: pelmora receive handles bht (1018), bht-buffer (2099), block (4809), ymodem (6201) and xmodem (6100)" \
  receive "${fifo[@]}" --protocol 7 "$work/in"
# The device itself, with the operating system's reasons.
refused "a FIFO as device" "cannot open $work/fifo: a FIFO, not a terminal" \
  receive "${fifo[@]}" --protocol ymodem "$work/in"
refused "a missing device" "cannot open /dev/ttyPELMORA9: No such file or directory" \
  receive --device /dev/ttyPELMORA9 --protocol ymodem "$work/in"
refused "a regular file as device" "cannot open $work/hello.txt: a regular file, not a terminal" \
  receive --device "$work/hello.txt" --protocol ymodem "$work/in"
refused "a directory as device" "cannot open $work/in: a directory, not a terminal" \
  receive --device "$work/in" --protocol ymodem "$work/in"
refused "/dev/null as device" "cannot open /dev/null: not a terminal" \
  send --device /dev/null --protocol ymodem "$work/hello.txt"
extra_env=(PELMORA_DEVICE="$work/fifo")
refused "PELMORA_DEVICE is the default line" "cannot open $work/fifo: a FIFO, not a terminal" \
  receive --protocol ymodem "$work/in"
refused "--device before PELMORA_DEVICE" "cannot open /dev/ttyPELMORA9: No such file or directory" \
  receive --device=/dev/ttyPELMORA9 --protocol ymodem "$work/in"
extra_env=()

# --- across the null-modem ---
start_null_modem 115200
check "nullmodem prints two ends" 2 "$(grep -c '^[AB] /dev/' "$work/nullmodem.out")"
line_a=(--device "$work/line/a" --baud=115200)
line_b=(--device "$work/line/b" --baud=115200)

# A device in use by another pelmora.
timeout 30 "$pelmora" receive "${line_b[@]}" --protocol ymodem --timeout 5 --quiet "$work/in" 2>/dev/null &
holder=$!
sleep 0.5
out=$(timeout 10 "$pelmora" receive "${line_b[@]}" --protocol ymodem "$work/in" 2>&1)
check "a device in use: status 2" 2 $?
check "a device in use: message" "pelmora: cannot open $work/line/b: in use by another program" "$out"
kill "$holder"; wait "$holder"

# --timeout on each protocol and direction, with no peer: its own status and what it waited for.
timed_out() {  # description peer device args...
  local description=$1 peer=$2 device=$3
  shift 3
  out=$(timeout 30 "$pelmora" "$@" --timeout 2 --quiet 2>&1)
  check "$description: status 124" 124 $?
  check "$description: message" \
    "pelmora: no answer from $peer on $device within 2 s (--timeout); the transfer was broken off" "$out"
}
timed_out "ymodem send" "the receiver" "$work/line/a" send "${line_a[@]}" --protocol ymodem "$work/hello.txt"
timed_out "ymodem receive" "the sender" "$work/line/b" receive "${line_b[@]}" --protocol ymodem "$work/in"
timed_out "block send" "the receiver" "$work/line/a" send "${line_a[@]}" --protocol block "$work/hello.txt"
timed_out "block receive" "the sender" "$work/line/b" receive "${line_b[@]}" --protocol block "$work/in/b.dat"
timed_out "bht send" "the terminal" "$work/line/a" send "${line_a[@]}" --protocol bht --field-sizes 5 \
  "$work/stock.dat"
timed_out "bht receive" "the terminal" "$work/line/b" receive "${line_b[@]}" --protocol bht "$work/in/r.dat"
timed_out "bht-buffer receive" "the terminal" "$work/line/b" receive "${line_b[@]}" --protocol bht-buffer
rm -f "$work/in/b.dat" "$work/in/r.dat"

# A YModem batch; --opt=value, a case-blind protocol name, "--" before a file named "-x.bin",
# and a receive into "." that prints each path.
mkdir -p "$work/in"
head -c 5000 /dev/urandom >"$work/ONE.BIN"
head -c 1 /dev/urandom >"$work/-x.bin"
(cd "$work/in" && timeout 60 "$pelmora" receive "${line_b[@]}" --protocol=YMODEM --quiet . \
  >"$work/received" 2>"$work/receive.err") &
receiver=$!
sleep 0.3
(cd "$work" && timeout 60 "$pelmora" send "${line_a[@]}" --flow=none --protocol=ymodem -q -- ONE.BIN -x.bin)
check "ymodem send exits 0" 0 $?
wait $receiver
check "ymodem receive into . exits 0" 0 $?
check "receive prints each path" "./ONE.BIN ./-x.bin" "$(tr '\n' ' ' <"$work/received" | sed 's/ $//')"
cmp -s "$work/ONE.BIN" "$work/in/ONE.BIN"; check "ONE.BIN byte-exact" 0 $?
cmp -s "$work/-x.bin" "$work/in/-x.bin"; check "-x.bin byte-exact" 0 $?
rm -f "$work/in/ONE.BIN" "$work/in/-x.bin"

# Each received path is printed as its file completes, not once the batch is over.
head -c 100000 /dev/urandom >"$work/LATER.BIN"
timeout 60 "$pelmora" receive "${line_b[@]}" --protocol ymodem --quiet "$work/in" \
  >"$work/received" 2>/dev/null &
receiver=$!
sleep 0.3
timeout 60 "$pelmora" send "${line_a[@]}" --protocol ymodem --quiet "$work/ONE.BIN" "$work/LATER.BIN" &
sender=$!
for _ in $(seq 100); do [ -s "$work/received" ] && break; sleep 0.1; done
kill -0 "$sender" 2>/dev/null; check "as it completes: the batch still runs" 0 $?
check "as it completes: the first path is out" "$work/in/ONE.BIN" "$(cat "$work/received")"
wait "$sender"; wait "$receiver"
check "as it completes: both paths at the end" 2 "$(wc -l <"$work/received")"
rm -f "$work/in/ONE.BIN" "$work/in/LATER.BIN"

# A closed stdout (SIGPIPE ignored): the printed path is lost, the transfer and its status not.
{ timeout 60 "$pelmora" receive "${line_b[@]}" --protocol ymodem --quiet "$work/in" 2>/dev/null
  echo $? >"$work/status"; } | true &
pipeline=$!
sleep 0.3
timeout 60 "$pelmora" send "${line_a[@]}" --protocol ymodem --quiet "$work/ONE.BIN"
wait "$pipeline"
check "closed stdout: receive exits 0" 0 "$(cat "$work/status")"
cmp -s "$work/ONE.BIN" "$work/in/ONE.BIN"; check "closed stdout: the file arrived" 0 $?
rm -f "$work/in/ONE.BIN"

# A summary at the end; SIGINT and SIGTERM break the transfer off with 130 and 143, the peer
# is told (its cancel ends the other side with 41) and the tty is left as it was.
head -c 200000 /dev/urandom >"$work/BIG.BIN"
# The end's settings before each case differ from the ones pelmora sets (IEXTEN on) but keep the
# line's rate: a pseudo-terminal cannot tell when its bytes have left, so the null-modem reads
# bytes still on their way (the break's CAN) at the rate the end has when it reads them.
for signal in INT TERM HUP; do
  stty -F "$work/line/a" raw -echo iexten 115200
  before=$(stty -F "$work/line/a" -g)
  timeout 60 "$pelmora" receive "${line_b[@]}" --protocol ymodem --quiet "$work/in" 2>/dev/null &
  receiver=$!
  sleep 0.3
  timeout 60 "$pelmora" send "${line_a[@]}" --protocol ymodem "$work/BIG.BIN" 2>"$work/send.err" &
  sender=$!
  sleep 1.5
  # The signal goes to pelmora itself: `timeout` would pass it on to its whole process group
  # as well, and a second signal ends pelmora at once.
  kill -s "$signal" "$(pgrep -P "$sender" -x pelmora)"
  wait "$sender"; status=$?
  case $signal in INT) expected=130 ;; TERM) expected=143 ;; HUP) expected=129 ;; esac
  check "SIG$signal: exit $expected" "$expected" "$status"
  check "SIG$signal: message" "pelmora: interrupted by SIG$signal; the transfer was broken off" \
    "$(tail -1 "$work/send.err")"
  wait "$receiver"
  check "SIG$signal: the receiver was told (41)" 41 $?
  check "SIG$signal: the tty settings are restored" "$before" "$(stty -F "$work/line/a" -g)"
  [ ! -e "$work/in/BIG.BIN" ]; check "SIG$signal: no file under the final name" 0 $?
  [ -s "$work/in/BIG.BIN.part" ]; check "SIG$signal: what arrived is kept in NAME.part" 0 $?
  rm -f "$work/in/BIG.BIN" "$work/in/BIG.BIN.part"
done

# A second SIGINT while the first one's break is under way ends pelmora at once: 130, a message,
# and the tty settings put back all the same.
# ThreadSanitizer hands signals to the program late, so a build with it cannot show this.
if grep -q __tsan_init "$pelmora"; then
  echo "skip a second SIGINT: a ThreadSanitizer build delays the signals"
else
  stty -F "$work/line/a" raw -echo iexten 115200
  before=$(stty -F "$work/line/a" -g)
  timeout 60 "$pelmora" receive "${line_b[@]}" --protocol ymodem --quiet "$work/in" 2>/dev/null &
  receiver=$!
  sleep 0.3
  timeout 60 "$pelmora" send "${line_a[@]}" --protocol ymodem "$work/BIG.BIN" 2>"$work/send.err" &
  sender=$!
  sleep 1.5
  pid=$(pgrep -P "$sender" -x pelmora)
  # Two signals of one kind that are both still pending are one: the second goes again every
  # 2 ms while pelmora runs.
  kill -s INT "$pid"
  for _ in $(seq 100); do sleep 0.002; kill -s INT "$pid" 2>/dev/null || break; done
  wait "$sender"
  check "a second SIGINT: exit 130" 130 $?
  check "a second SIGINT: message" \
    "pelmora: a second SIGINT: ended at once, before the break was through; the line's settings are put back" \
    "$(tail -1 "$work/send.err")"
  check "a second SIGINT: the tty settings are restored" "$before" "$(stty -F "$work/line/a" -g)"
  wait "$receiver"
  rm -f "$work/in/BIG.BIN" "$work/in/BIG.BIN.part"
fi

# A silent peer mid-transfer: the receiver is stopped, the sender gives up after --timeout.
# (The receiver runs without `timeout` around it, so that the stop reaches it; it is ended
# below, and its own --timeout bounds it otherwise.)
"$pelmora" receive "${line_b[@]}" --protocol ymodem --timeout 20 --quiet "$work/in" 2>/dev/null &
receiver=$!
sleep 0.3
timeout 60 "$pelmora" send "${line_a[@]}" --protocol ymodem --timeout 2 "$work/BIG.BIN" 2>"$work/send.err" &
sender=$!
sleep 1
kill -STOP "$receiver"
wait "$sender"
check "silent mid-transfer: status 124" 124 $?
check "silent mid-transfer: message" \
  "pelmora: the line to the receiver on $work/line/a was silent for 2 s (--timeout); the transfer was broken off" \
  "$(tail -1 "$work/send.err")"
kill -CONT "$receiver"; kill "$receiver"; wait "$receiver" 2>/dev/null

# A whole transfer ends with its summary.
timeout 60 "$pelmora" receive "${line_b[@]}" --protocol ymodem --quiet "$work/in" >/dev/null &
receiver=$!
sleep 0.3
timeout 60 "$pelmora" send "${line_a[@]}" --protocol ymodem -v "$work/ONE.BIN" 2>"$work/send.err"
check "summary: send exits 0" 0 $?
wait "$receiver"
grep -q '^pelmora: event OnEndSendTransmission 6201$' "$work/send.err"; check "-v tells the events" 0 $?
[[ $(tail -1 "$work/send.err") =~ ^pelmora:\ sent\ 1\ file,\ 5000\ bytes\ in\ [0-9]+:[0-9]{2}\ \([0-9.]+\ (B|KiB)/s\)$ ]]
check "summary: files, bytes, time, mean rate" 0 $?

# A failure names its object and the meaning of its result: a block receive expecting another
# name ends with 48.
printf 'x' >"$work/x.dat"
timeout 30 "$pelmora" receive "${line_b[@]}" --protocol block --name wanted --quiet "$work/in/got.dat" \
  2>"$work/receive.err" &
receiver=$!
sleep 0.3
timeout 30 "$pelmora" send "${line_a[@]}" --protocol block --name other --quiet "$work/x.dat" 2>/dev/null
wait "$receiver"
check "another name: status 48" 48 $?
check "another name: message" \
  "pelmora: $work/in/got.dat: a name is too long or not the one expected (result 48)" \
  "$(tail -1 "$work/receive.err")"

# A received name that is taken: kept (the arrival as NAME.1, printed), overwritten, or refused.
existing_case() {  # description expected-receive-status expected-old-content option...
  local description=$1 expected=$2 old=$3
  shift 3
  printf 'old' >"$work/in/ONE.BIN"
  rm -f "$work/in/ONE.BIN.1"
  timeout 60 "$pelmora" receive "${line_b[@]}" --protocol ymodem --quiet "$@" "$work/in" \
    >"$work/received" 2>"$work/receive.err" &
  receiver=$!
  sleep 0.3
  timeout 60 "$pelmora" send "${line_a[@]}" --protocol ymodem --quiet "$work/ONE.BIN" 2>/dev/null
  wait "$receiver"
  check "existing name, $description: receive status" "$expected" $?
  check "existing name, $description: the file under the name" "$old" \
    "$(head -c 3 "$work/in/ONE.BIN")"
}
existing_case "kept by default" 0 old
cmp -s "$work/ONE.BIN" "$work/in/ONE.BIN.1"; check "existing name, kept: the arrival in NAME.1" 0 $?
check "existing name, kept: NAME.1 printed" "$work/in/ONE.BIN.1" "$(cat "$work/received")"
existing_case "--overwrite" 0 "$(head -c 3 "$work/ONE.BIN")" --overwrite
cmp -s "$work/ONE.BIN" "$work/in/ONE.BIN"; check "existing name, --overwrite: replaced" 0 $?
existing_case "--existing=refuse" 44 old --existing=refuse
[ ! -e "$work/in/ONE.BIN.1" ]; check "existing name, refused: nothing else stored" 0 $?
rm -f "$work/in/ONE.BIN" "$work/in/ONE.BIN.1"

# The line as tio takes it: the receiver names its device as the first operand, the sender
# with -d and -b.
rm -rf "$work/in" && mkdir "$work/in"
timeout 60 "$pelmora" receive "$work/line/b" --baud 115200 --protocol ymodem --quiet "$work/in" \
  >/dev/null 2>"$work/receive.err" &
receiver=$!
sleep 0.3
timeout 60 "$pelmora" send -d "$work/line/a" -b 115200 --protocol ymodem --quiet "$work/ONE.BIN"
check "-d and -b: send exits 0" 0 $?
wait "$receiver"
check "a positional device: receive exits 0" 0 $?
cmp -s "$work/ONE.BIN" "$work/in/ONE.BIN"; check "a positional device: the file arrived" 0 $?

# A batch with a taken name: skip leaves the old file and goes on with the next one; refuse
# stops the batch at the taken name.
head -c 3000 /dev/urandom >"$work/TWO.BIN"
batch_case() {  # option
  rm -rf "$work/in" && mkdir "$work/in"
  printf 'old' >"$work/in/ONE.BIN"
  timeout 60 "$pelmora" receive "${line_b[@]}" --protocol ymodem "$1" "$work/in" \
    >"$work/received" 2>"$work/receive.err" &
  receiver=$!
  sleep 0.3
  timeout 60 "$pelmora" send "${line_a[@]}" --protocol ymodem --quiet "$work/ONE.BIN" "$work/TWO.BIN" \
    2>/dev/null
  wait "$receiver"
}
batch_case --existing=SKIP
check "--existing skip: receive status" 0 $?
check "--existing skip: the old file stays" old "$(cat "$work/in/ONE.BIN")"
cmp -s "$work/TWO.BIN" "$work/in/TWO.BIN"; check "--existing skip: the next file arrives" 0 $?
check "--existing skip: only the next file printed" "$work/in/TWO.BIN" "$(cat "$work/received")"
grep -qx "pelmora: skipped $work/in/ONE.BIN: the name is taken (--existing skip)" "$work/receive.err"
check "--existing skip: the skip is said" 0 $?
grep -Eq "^pelmora: received 1 file, 3000 bytes in .*, 1 skipped \(the name is taken\)" "$work/receive.err"
check "--existing skip: the summary counts it" 0 $?
check "--existing skip: nothing else in the directory" "ONE.BIN TWO.BIN" "$(ls -A "$work/in" | tr '\n' ' ' | sed 's/ $//')"
batch_case --existing=refuse
check "--existing refuse: the batch stops (44)" 44 $?
[ ! -e "$work/in/TWO.BIN" ]; check "--existing refuse: the next file does not arrive" 0 $?
rm -f "$work/in/ONE.BIN" "$work/in/TWO.BIN"

# An empty batch (the sender's end-of-batch header at once): no file, said, status 3.
timeout 30 "$pelmora" receive "${line_b[@]}" --protocol ymodem "$work/in" >"$work/received" \
  2>"$work/receive.err" &
receiver=$!
sleep 0.5
# SOH, block 0 and its complement, 128 zero bytes, CRC 0x0000.
{ printf '\001\000\377'; head -c 130 /dev/zero; } >"$work/line/a"
wait "$receiver"
check "an empty batch: status 3" 3 $?
check "an empty batch: message" "pelmora: no file was received: the sender's batch was empty" \
  "$(tail -1 "$work/receive.err")"
check "an empty batch: nothing printed" "" "$(cat "$work/received")"

kill "$nullmodem_pid"; wait "$nullmodem_pid"; check "nullmodem exits 0 on SIGTERM" 0 $?
nullmodem_pid=
[ ! -e "$work/line/a" ]; check "nullmodem removes its links" 0 $?

[ "$failures" -eq 0 ]
