#!/usr/bin/env bash
# Soak harness: transfers through `pelmora nullmodem` with flipped bits and lost characters, each
# run classified from both sides' exit statuses and the files that arrived. It drives the
# `pelmora` binary as a black box (and lrzsz's sb and rb for the YModem interoperability legs).
# Run by hand; see bench/soak/README.md. `soak.sh --help` lists the options.
set -u
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

# ---------------------------------------------------------------------------------------------
# Options

pelmora="$repo/build/debug/cli/pelmora"
jobs_wanted=6
short=0
report_only=0
self_test_only=0
rates="115200"
bers="0 1e-6 1e-5 1e-4"
drops="0 1e-5 1e-4"
seeds=3
legs="ym-ours-ours ym-ours-rb ym-sb-ours block bht"
log=""
keep=""
grace=15
factor=3
margin=30
turnaround=none

ALL_LEGS="ym-ours-ours ym-ours-rb ym-sb-ours block bht"
# File sizes per run: one number is one file, a comma list is a YModem batch; for bht the
# number of 15-byte records (field sizes 10,5).
YMODEM_SIZES="0 1 1025 20000 102400 128,1025 0,3000,50000"
BLOCK_SIZES="0 1 129 10000 51200"
BHT_RECORDS="10 500"
BHT_FIELDS="10,5"
BHT_RECORD_BYTES=15
# Seconds a side that was sent SIGINT gets before it is sent SIGKILL.
INTERRUPT_WAIT=3
POLL_SECONDS=0.1

usage() {
  cat <<EOF
usage: bench/soak/soak.sh [OPTIONS]

Runs transfers through 'pelmora nullmodem' with bit errors and drops and classifies each run as
exact, error, false-success, blind-spot, hang or crash (see bench/soak/README.md).

  --pelmora PATH   the pelmora binary (default $pelmora)
  -j N             runs side by side (default $jobs_wanted)
  --short          a handful of runs over every leg (for the test command)
  --legs LIST      of: $ALL_LEGS (default all)
  --rates LIST     line rates in bit/s (default $rates; e.g. 115200,9600)
  --ber LIST       bit error rates (default "${bers// /,}")
  --drop LIST      drop rates (default "${drops// /,}")
  --seeds N        seeds 1 ... N per grid point (default $seeds)
  --log FILE       the per-run log (default soak-DATE.log in the current folder); the summary
                   goes to stdout and to FILE.summary
  --keep DIR       keep the scratch folder of every run that is not exact under DIR
  --turnaround T   our sides' --turnaround: none (the tool's default), pause or MS
                   (default $turnaround)
  --ymodem-sizes "S ..."  YModem runs: one size per file, a comma list is a batch
                   (default "$YMODEM_SIZES")
  --block-sizes "S ..."   block runs (default "$BLOCK_SIZES")
  --bht-records "N ..."   bht runs, in records of $BHT_RECORD_BYTES bytes (default "$BHT_RECORDS")
  --report-only    exit 0 whatever the runs found (the log and summary still tell)
  --self-test      only check the classifier on crafted files and statuses (no line)
  --grace S        seconds the other side gets once one side has ended (default $grace)
  --factor F       hang bound: estimated clean time x F + margin (default $factor)
  --margin S       (default $margin)
Exit status: 0 when no run is false-success, hang or crash (and, with --short, each run met its
expectation), 1 otherwise, 2 for a usage error.
EOF
}

fail_usage() {
  echo "soak.sh: $1" >&2
  echo "Try 'bench/soak/soak.sh --help'." >&2
  exit 2
}

is_number() { [[ $1 =~ ^[0-9]+$ ]]; }
is_count() { [[ $1 =~ ^[1-9][0-9]*$ ]]; }

parse_options() {
  while [ $# -gt 0 ]; do
    local name=$1
    case $name in
      -h | --help) usage; exit 0 ;;
      --short) short=1; shift; continue ;;
      --report-only) report_only=1; shift; continue ;;
      --self-test) self_test_only=1; shift; continue ;;
    esac
    [ $# -ge 2 ] || fail_usage "$name wants a value"
    local value=$2
    shift 2
    case $name in
      --pelmora) pelmora=$value ;;
      -j) is_count "$value" || fail_usage "-j wants a count"; jobs_wanted=$value ;;
      --legs) legs=${value//,/ } ;;
      --rates) rates=${value//,/ } ;;
      --ber) bers=${value//,/ } ;;
      --drop) drops=${value//,/ } ;;
      --seeds) is_count "$value" || fail_usage "--seeds wants a count"; seeds=$value ;;
      --log) log=$value ;;
      --ymodem-sizes) YMODEM_SIZES=$value ;;
      --block-sizes) BLOCK_SIZES=$value ;;
      --bht-records) BHT_RECORDS=$value ;;
      --keep) keep=$value ;;
      --turnaround)
        [[ $value =~ ^(none|pause|[0-9]+)$ ]] || fail_usage "--turnaround wants none, pause or MS"
        turnaround=$value ;;
      --grace) is_number "$value" || fail_usage "--grace wants seconds"; grace=$value ;;
      --factor) is_count "$value" || fail_usage "--factor wants a whole number"; factor=$value ;;
      --margin) is_number "$value" || fail_usage "--margin wants seconds"; margin=$value ;;
      *) fail_usage "unknown option $name" ;;
    esac
  done
  local entry
  for entry in $YMODEM_SIZES; do
    [[ $entry =~ ^[0-9]+(,[0-9]+){0,9}$ ]] || fail_usage "a YModem run is sizes with commas: $entry"
  done
  for entry in $BLOCK_SIZES $BHT_RECORDS; do
    is_number "$entry" || fail_usage "not a size: $entry"
  done
  local leg
  for leg in $legs; do
    [[ " $ALL_LEGS " == *" $leg "* ]] || fail_usage "unknown leg $leg (legs: $ALL_LEGS)"
  done
  [ -x "$pelmora" ] || fail_usage "no pelmora binary at $pelmora (build the debug preset or give --pelmora)"
  pelmora=$(cd "$(dirname "$pelmora")" && pwd)/$(basename "$pelmora")
  case " $legs " in
    *" ym-ours-rb "* | *" ym-sb-ours "*)
      if ! command -v sb >/dev/null || ! command -v rb >/dev/null; then
        fail_usage "lrzsz (sb, rb) is not installed"
      fi
      ;;
  esac
  [ -n "$log" ] || log="soak-$(date -u +%Y%m%d-%H%M%S).log"
}

# ---------------------------------------------------------------------------------------------
# The runs: one line each, "leg rate ber drop seed sizes expectation"; the expectation is
# "clean" (must be exact), "bad" (must not be exact) or "-" (anything but the three faults).

sizes_of_leg() {
  case $1 in
    ym-*) echo "$YMODEM_SIZES" ;;
    block) echo "$BLOCK_SIZES" ;;
    bht) echo "$BHT_RECORDS" ;;
  esac
}

grid_runs() {
  local leg rate ber drop seed sizes
  for leg in $legs; do
    for rate in $rates; do
      for ber in $bers; do
        for drop in $drops; do
          for seed in $(seq "$seeds"); do
            for sizes in $(sizes_of_leg "$leg"); do
              echo "$leg $rate $ber $drop $seed $sizes -"
            done
          done
        done
      done
    done
  done
}

# Every leg on a clean line, a few noisy lines, one slow line, and a case that cannot come
# through exact (a 20 KB YModem file at a bit error rate of 1e-3, where hardly one 1 KB block
# in a thousand crosses unharmed), which proves the classifier can tell.
short_runs() {
  cat <<EOF
ym-ours-ours 115200 1e-3 0 1 20000 bad
ym-ours-ours 115200 0 0 1 0,1025,20000 clean
ym-ours-rb 115200 0 0 1 1,20000 clean
ym-sb-ours 115200 0 0 1 1025,20000 clean
block 115200 0 0 1 10000 clean
bht 115200 0 0 1 10 clean
ym-ours-ours 9600 0 0 1 1025 clean
block 115200 1e-4 0 2 51200 -
ym-sb-ours 115200 1e-5 1e-4 1 20000 -
ym-ours-rb 115200 1e-4 0 1 20000 -
bht 9600 1e-4 0 1 10 -
EOF
}

# Total bytes of a run's files.
total_bytes() {  # leg sizes
  local total=0 size
  for size in ${2//,/ }; do total=$((total + size)); done
  [ "$1" = bht ] && total=$((total * BHT_RECORD_BYTES))
  echo "$total"
}

# Microseconds a clean run takes, roughly: the line time of the payload plus a turnaround per
# block or record (measured on clean lines at 115200 bit/s, rounded up).
clean_estimate_us() {  # leg rate sizes
  local bytes line units=0 per_unit=0
  bytes=$(total_bytes "$1" "$3")
  line=$((bytes * 10 * 1000000 / $2))
  case $1 in
    ym-*) units=$((bytes / 1024 + 2)); per_unit=200000 ;;
    block) units=$((bytes / 128 + 2)); per_unit=40000 ;;
    bht) units=$((bytes / BHT_RECORD_BYTES + 2)); per_unit=120000 ;;
  esac
  echo $((line + units * per_unit))
}

# ---------------------------------------------------------------------------------------------
# One run, in a background subshell of its own, in the scratch folder $dir.

now_us() { now=${EPOCHREALTIME/./}; }

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# Breaks one side off: SIGINT, then SIGKILL if it has not ended after INTERRUPT_WAIT seconds.
# Sets the variable named by $2 to INT or KILL, the last signal it was sent.
break_side() {  # pid result-variable
  local pid=$1 i
  alive "$pid" || return 0
  printf -v "$2" INT
  kill -INT "$pid" 2>/dev/null
  for ((i = 0; i < INTERRUPT_WAIT * 10; ++i)); do
    alive "$pid" || return 0
    sleep 0.1
  done
  printf -v "$2" KILL
  kill -KILL "$pid" 2>/dev/null
}

make_file() {  # path bytes
  head -c "$2" /dev/urandom >"$1"
}

# The sides of each leg. The sender always uses end A, the receiver end B, so the trace's A>B
# lines are the data direction. pelmora gets the line rate; sb and rb are paced by the line.

start_receiver() {
  local b="$dir/line/b"
  case $leg in
    ym-ours-ours | ym-sb-ours)
      "$pelmora" receive --device "$b" "${line_settings[@]}" --protocol ymodem "$dir/in" \
        >"$dir/receive.out" 2>"$dir/receive.err" &
      ;;
    ym-ours-rb)
      # shellcheck disable=SC2094 # the line end is both its input and its output
      (cd "$dir/in" && exec rb -u <"$b" >"$b" 2>"$dir/receive.err") &
      ;;
    block)
      "$pelmora" receive --device "$b" "${line_settings[@]}" --protocol block "$dir/in/data.bin" \
        >"$dir/receive.out" 2>"$dir/receive.err" &
      ;;
    bht)
      "$pelmora" receive --device "$b" "${line_settings[@]}" --protocol bht "$dir/in/records" \
        >"$dir/receive.out" 2>"$dir/receive.err" &
      ;;
  esac
  receiver=$!
}

start_sender() {
  local a="$dir/line/a"
  case $leg in
    ym-ours-ours | ym-ours-rb)
      "$pelmora" send --device "$a" "${line_settings[@]}" --protocol ymodem "${sent_paths[@]}" \
        >"$dir/send.out" 2>"$dir/send.err" &
      ;;
    ym-sb-ours)
      # shellcheck disable=SC2094 # the line end is both its input and its output
      (cd "$dir/out" && exec sb -k "${sent_names[@]}" <"$a" >"$a" 2>"$dir/send.err") &
      ;;
    block)
      "$pelmora" send --device "$a" "${line_settings[@]}" --protocol block --name DATA.BIN \
        "${sent_paths[0]}" >"$dir/send.out" 2>"$dir/send.err" &
      ;;
    bht)
      "$pelmora" send --device "$a" "${line_settings[@]}" --protocol bht --name stock \
        --field-sizes "$BHT_FIELDS" "${sent_paths[0]}" >"$dir/send.out" 2>"$dir/send.err" &
      ;;
  esac
  sender=$!
}

# The files to send (sent_names, sent_paths) and where each must arrive (arrived_paths).
make_files() {
  sent_names=() sent_paths=() arrived_paths=()
  local i=0 size
  case $leg in
    ym-*)
      for size in ${sizes//,/ }; do
        sent_names+=("F$i.BIN")
        sent_paths+=("$dir/out/F$i.BIN")
        arrived_paths+=("$dir/in/F$i.BIN")
        make_file "$dir/out/F$i.BIN" "$size"
        i=$((i + 1))
      done
      ;;
    block)
      sent_names=(DATA.BIN) sent_paths=("$dir/out/DATA.BIN") arrived_paths=("$dir/in/data.bin")
      make_file "$dir/out/DATA.BIN" "$sizes"
      ;;
    bht)
      sent_names=(records) sent_paths=("$dir/out/records") arrived_paths=("$dir/in/records")
      make_file "$dir/out/records" $((sizes * BHT_RECORD_BYTES))
      ;;
  esac
}

# Counts the files that arrived byte-identical (files_exact) and sets files_ok when all did and
# nothing else arrived (a stray file is a file written under a name that was never sent).
compare_files() {
  files_exact=0
  local i
  for i in "${!sent_paths[@]}"; do
    cmp -s "${sent_paths[$i]}" "${arrived_paths[$i]}" 2>/dev/null && files_exact=$((files_exact + 1))
  done
  local arrived stray=0
  arrived=$(find "$dir/in" -type f | wc -l)
  [ "$arrived" -gt "${#sent_paths[@]}" ] && stray=1
  files_ok=0
  [ "$files_exact" -eq "${#sent_paths[@]}" ] && [ "$stray" -eq 0 ] && files_ok=1
}

# The block protocol's checksum is the XOR of the payload bytes: an even number of flips of one
# bit position within a frame's payload leaves it unchanged, and no receiver can see it. A false
# success is put down to that blind spot only when the file has its full length, every 128-byte
# block that differs differs by changes whose XOR is zero, and that very block (as received)
# crossed the line in the trace's A>B direction.
blind_spot() {  # sent arrived trace
  local sent=$1 arrived=$2 trace=$3
  [ -f "$arrived" ] && [ -f "$trace" ] || return 1
  [ "$(stat -c %s "$sent")" = "$(stat -c %s "$arrived")" ] || return 1
  local blocks
  blocks=$(cmp -l "$sent" "$arrived" | awk '
    function octal(text,   v, k) { v = 0; for (k = 1; k <= length(text); ++k) v = v * 8 + substr(text, k, 1); return v }
    function xor(a, b,   r, bit) {
      r = 0
      for (bit = 1; bit < 256; bit *= 2) if ((int(a / bit) % 2) != (int(b / bit) % 2)) r += bit
      return r
    }
    { block = int(($1 - 1) / 128); sum[block] = xor(sum[block] + 0, xor(octal($2), octal($3))) }
    END { for (b in sum) { if (sum[b] != 0) { print "visible"; exit } print b } }')
  [ -n "$blocks" ] || return 1
  [[ $blocks == *visible* ]] && return 1
  local wire size block offset length
  wire=$(awk '$2 == "A>B" && $3 != "drop" { for (i = 3; i <= NF; ++i) printf "%s", $i }' "$trace")
  size=$(stat -c %s "$arrived")
  for block in $blocks; do
    offset=$((block * 128))
    length=$((size - offset < 128 ? size - offset : 128))
    local bytes
    bytes=$(od -An -v -tx1 -j "$offset" -N "$length" "$arrived" | tr -d ' \n' | tr a-f A-F)
    [[ $wire == *"$bytes"* ]] || return 1
  done
  return 0
}

# A side's status as logged: the exit status, with * when the harness broke it off (INT* or
# KILL* when that signal ended it), or the signal's name when it died by one it was not sent.
# Sets status_text and crashed.
describe_status() {  # status signal-sent(""|INT|KILL) is-pelmora(1 or empty)
  local status=$1 sent=$2 signal=""
  crashed=0
  # pelmora's own results stop at 147 (which is no signal that ends a process).
  if [ "$status" -gt 128 ] && ! { [ "$3" = 1 ] && [ "$status" -eq 147 ]; }; then
    signal=$(kill -l $((status - 128)) 2>/dev/null)
  fi
  if [ -n "$signal" ]; then
    if [ "$signal" = "$sent" ] || { [ "$signal" = INT ] && [ -n "$sent" ]; }; then
      status_text="$signal*"
    else
      status_text="SIG$signal"
      crashed=1
    fi
  else
    status_text=$status${sent:+*}
  fi
}

# A hang's note: how long the line had been silent in both directions when the bound was
# reached (a stalled exchange, not a slow one, when that is most of the wait), and how many
# bytes had arrived of how many sent.
note_idle() {
  local last got
  last=$(awk -v at="$hang_at" "\$1 <= at { last = \$1 } END { print int(last) }" "$dir/trace" 2>/dev/null)
  got=$(find "$dir/in" -type f -printf '%s\n' | awk '{ total += $1 } END { print total + 0 }')
  note="idle=$((hang_at - ${last:-0}))s,got=$got/$(total_bytes "$leg" "$sizes")"
}

# Waits for both sides; applies the grace period and the hang bound. Sets hung, sender_status,
# receiver_status, sender_signal, receiver_signal.
watch_sides() {
  local started first_end="" bound_us
  bound_us=$(($(clean_estimate_us "$leg" "$rate" "$sizes") * factor + margin * 1000000))
  now_us
  started=$now
  hung=0 sender_signal="" receiver_signal="" note=-
  while alive "$sender" || alive "$receiver"; do
    now_us
    if alive "$sender" && alive "$receiver"; then
      if [ $((now - started)) -gt "$bound_us" ]; then
        hung=1
        hang_at=$(((now - line_started) / 1000000))
        break_side "$sender" sender_signal
        break_side "$receiver" receiver_signal
        break
      fi
    else
      [ -n "$first_end" ] || first_end=$now
      if [ $((now - first_end)) -gt $((grace * 1000000)) ]; then
        break_side "$sender" sender_signal
        break_side "$receiver" receiver_signal
        break
      fi
    fi
    sleep "$POLL_SECONDS"
  done
  wait "$sender"
  sender_status=$?
  wait "$receiver"
  receiver_status=$?
  now_us
  seconds=$(((now - started) / 1000000)).$((((now - started) / 100000) % 10))
}

# Sets class, the two status texts, and adds to note which side claimed a success the files
# contradict (claimed=) or crashed (crashed=): send and recv for pelmora, sb and rb for lrzsz.
classify() {
  local sender_name=send receiver_name=recv crashed_sides="" claims=""
  [ "$leg" = ym-sb-ours ] && sender_name=sb
  [ "$leg" = ym-ours-rb ] && receiver_name=rb
  describe_status "$sender_status" "$sender_signal" "$([ "$sender_name" = send ] && echo 1)"
  sender_text=$status_text
  [ "$crashed" -eq 1 ] && crashed_sides=$sender_name
  describe_status "$receiver_status" "$receiver_signal" "$([ "$receiver_name" = recv ] && echo 1)"
  receiver_text=$status_text
  [ "$crashed" -eq 1 ] && crashed_sides=${crashed_sides:+$crashed_sides+}$receiver_name
  [ "$sender_status" -eq 0 ] && claims=$sender_name
  [ "$receiver_status" -eq 0 ] && claims=${claims:+$claims+}$receiver_name
  compare_files
  if [ -n "$crashed_sides" ]; then
    class=crash
    add_note "crashed=$crashed_sides"
  elif [ "$hung" -eq 1 ]; then
    class=hang
  elif [ "$files_ok" -eq 1 ] && [ "$sender_status" -eq 0 ] && [ "$receiver_status" -eq 0 ]; then
    class=exact
  elif [ "$files_ok" -eq 0 ] && [ -n "$claims" ]; then
    class=false-success
    if [ "$leg" = block ] && blind_spot "${sent_paths[0]}" "${arrived_paths[0]}" "$dir/trace"; then
      class=blind-spot
    fi
    add_note "claimed=$claims"
  else
    class=error
  fi
}

add_note() { if [ "$note" = - ]; then note=$1; else note="$note,$1"; fi; }

start_line() {
  now_us
  line_started=$now
  "$pelmora" nullmodem --baud "$rate" --ber "$ber" --drop "$drop" --seed "$seed" \
    --link "$dir/line" --trace "$dir/trace" >"$dir/nullmodem.out" 2>&1 &
  nullmodem=$!
  local i
  for ((i = 0; i < 50; ++i)); do
    [ -e "$dir/line/b" ] && return 0
    sleep 0.1
  done
  return 1
}

# Runs in the run's subshell: stops the line, which completes its trace.
stop_line() {
  if alive "$nullmodem"; then
    kill -TERM "$nullmodem" 2>/dev/null
    wait "$nullmodem" 2>/dev/null
  fi
}

# Runs in the run's subshell: ends what the run started, by id, and removes (or keeps) its folder.
end_run() {
  # shellcheck disable=SC2034 # break_side's report, not needed here
  local ignored
  break_side "$sender" ignored
  break_side "$receiver" ignored
  stop_line
  if [ -n "$keep" ] && [ "${class:-}" != exact ] && [ -n "${class:-}" ]; then
    local kept
    kept="$keep/$(basename "$dir")-$leg-$class"
    mkdir -p "$keep" && mv "$dir" "$kept" 2>/dev/null && mv "$dir.err" "$kept/harness.err" 2>/dev/null
  fi
  rm -rf "$dir" "$dir.err"
}

run_one() {  # id leg rate ber drop seed sizes expectation
  local id=$1
  leg=$2 rate=$3 ber=$4 drop=$5 seed=$6 sizes=$7 expectation=$8
  dir="$scratch/run$id"
  line_settings=(--baud "$rate" --quiet)
  # The turnaround pauses are YModem's and the block protocol's; pelmora refuses the option
  # for BHT.
  [ "$leg" = bht ] || line_settings+=(--turnaround "$turnaround")
  sender="" receiver="" nullmodem="" class=""
  trap end_run EXIT
  trap 'exit 143' TERM INT
  mkdir -p "$dir/in" "$dir/out"
  make_files
  if ! start_line; then
    class=no-line
    printf '%s %s %s %s %s %s %s - - 0 0/0 %s -\n' "$leg" "$rate" "$ber" "$drop" "$seed" "$sizes" \
      "$class" "$expectation" >>"$log"
    return
  fi
  start_receiver
  sleep 0.3
  start_sender
  watch_sides
  stop_line
  [ "$hung" -eq 1 ] && note_idle
  classify
  printf '%s %s %s %s %s %s %s %s %s %s %s/%s %s %s\n' "$leg" "$rate" "$ber" "$drop" "$seed" "$sizes" \
    "$class" "$sender_text" "$receiver_text" "$seconds" "$files_exact" "${#sent_paths[@]}" \
    "$expectation" "$note" >>"$log"
}

# ---------------------------------------------------------------------------------------------
# The classifier's own checks: crafted files, statuses and traces, no line. --self-test runs
# them alone; --short runs them first.

# Flips bit `mask` of the byte at `offset` in `file`.
flip_byte() {  # file offset mask
  local old
  old=$(od -An -v -tu1 -j "$2" -N 1 "$1" | tr -d ' ')
  printf '%b' "\\x$(printf %02x $((old ^ $3)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# A trace whose A>B direction carries the file's bytes, 16 to a line, as the null-modem writes it.
fake_trace() {  # file trace
  od -An -v -tx1 "$1" 2>/dev/null | tr a-f A-F | awk '{ printf "%12.6f A>B", NR / 1000; for (i = 1; i <= NF; ++i) printf " %s", $i; print "" }' >"$2"
}

# One case: leg, sender and receiver status, signals sent, hung, what is done to the received
# copy, and the class it must get.
check_case() {  # name leg sender-status receiver-status sender-signal receiver-signal hung damage expected
  local name=$1 damage=$8 expected=$9
  leg=$2 sender_status=$3 receiver_status=$4 sender_signal=$5 receiver_signal=$6 hung=$7 note=-
  dir="$scratch/case"
  rm -rf "$dir"
  mkdir -p "$dir/in" "$dir/out"
  sizes=1000
  [ "$leg" = bht ] && sizes=10
  make_files
  cp "${sent_paths[0]}" "${arrived_paths[0]}"
  case $damage in
    none) ;;
    missing) rm -f "${arrived_paths[0]}" ;;
    partial) truncate -s 500 "${arrived_paths[0]}" ;;
    stray) cp "${sent_paths[0]}" "$dir/in/OTHER.BIN" ;;
    same-bit) flip_byte "${arrived_paths[0]}" 130 4; flip_byte "${arrived_paths[0]}" 200 4 ;;
    two-bits) flip_byte "${arrived_paths[0]}" 130 4; flip_byte "${arrived_paths[0]}" 200 8 ;;
    two-blocks) flip_byte "${arrived_paths[0]}" 130 4; flip_byte "${arrived_paths[0]}" 300 4 ;;
    same-bit-off-wire) flip_byte "${arrived_paths[0]}" 130 4; flip_byte "${arrived_paths[0]}" 200 4 ;;
  esac
  if [ "$damage" = same-bit-off-wire ]; then
    fake_trace "${sent_paths[0]}" "$dir/trace"
  else
    fake_trace "${arrived_paths[0]}" "$dir/trace"
  fi
  classify
  if [ "$class" = "$expected" ]; then
    echo "ok   $name: $class ($sender_text $receiver_text $note)"
  else
    echo "FAIL $name: expected $expected, got $class ($sender_text $receiver_text)"
    self_test_failures=$((self_test_failures + 1))
  fi
}

self_test() {
  self_test_failures=0
  while IFS='|' read -r name leg s r ssig rsig hung damage expected; do
    check_case "$name" "$leg" "$s" "$r" "$ssig" "$rsig" "$hung" "$damage" "$expected"
  done <<'EOF2'
both succeed, file identical|ym-ours-ours|0|0|||0|none|exact
both succeed, file differs|ym-ours-ours|0|0|||0|two-bits|false-success
sender succeeds, receiver holds a partial file|ym-ours-ours|0|41|||0|partial|false-success
receiver succeeds, file missing|ym-sb-ours|41|0|||0|missing|false-success
both succeed, a stray file arrived|ym-ours-rb|0|0|||0|stray|false-success
both report errors, partial file|ym-ours-ours|41|50|||0|partial|error
receiver done, sender broken off after the grace|ym-ours-ours|50|0|INT||0|none|error
rb killed after the grace|ym-ours-rb|0|137||KILL|0|none|error
rb died by SIGABRT after our sender was broken off|ym-ours-rb|50|134|INT||0|partial|crash
sb gave up, receiver broken off|ym-sb-ours|128|130||INT|0|partial|error
sender died by a signal it was not sent|block|139|41|||0|partial|crash
receiver died by SIGABRT after a SIGINT|block|41|134||INT|0|partial|crash
neither ended|block|50|50|INT|INT|1|partial|hang
BHT result 147 is no signal|bht|147|41|||0|partial|error
block: two flips of one bit in one frame|block|0|0|||0|same-bit|blind-spot
block: flips of two bits|block|0|0|||0|two-bits|false-success
block: one flip in each of two frames|block|0|0|||0|two-blocks|false-success
block: the damaged frame never crossed the line|block|0|0|||0|same-bit-off-wire|false-success
EOF2
  rm -rf "$scratch/case"
  [ "$self_test_failures" -eq 0 ]
}

# ---------------------------------------------------------------------------------------------
# The whole soak

# Longest runs first, so the last slots do not wait on one long run.
order_runs() {
  local leg rate ber drop seed sizes expectation
  while read -r leg rate ber drop seed sizes expectation; do
    echo "$(clean_estimate_us "$leg" "$rate" "$sizes") $leg $rate $ber $drop $seed $sizes $expectation"
  done | sort -k1,1nr -s | cut -d' ' -f2-
}

# Per grid point, then per leg: the count of each class and the share of files that arrived
# byte-identical.
summarize() {
  printf "%-13s %6s %6s %6s %5s %5s %5s %5s %5s %5s %5s %7s\n" leg rate ber drop runs exact \
    error false blind hang crash files%
  awk '
    /^#/ { next }
    {
      split($11, f, "/")
      add(sprintf("%-13s %6s %6s %6s", $1, $2, $3, $4), $7, f[1], f[2])
      add(sprintf("%-13s %6s %6s %6s", $1, "all", "", ""), $7, f[1], f[2])
    }
    function add(key, class, exact, total) {
      if (!(key in runs)) order[++points] = key
      runs[key]++; count[key, class]++; exact_files[key] += exact; files[key] += total
    }
    function row(k, pass) {
      printf "%d %s %5d %5d %5d %5d %5d %5d %5d %6.1f%%\n", pass, k, runs[k], count[k, "exact"],
        count[k, "error"], count[k, "false-success"], count[k, "blind-spot"], count[k, "hang"],
        count[k, "crash"], files[k] ? 100 * exact_files[k] / files[k] : 100
    }
    END {
      for (i = 1; i <= points; ++i) row(order[i], index(order[i], " all ") > 0)
    }' "$log" | sort -k1,1n -k2,2 -k3,3nr -k4,4g -k5,5g | cut -d' ' -f2-
}

# The harness's verdict: the faults, and in --short mode the expectations.
verdict() {
  awk -v short="$short" '
    /^#/ { next }
    $7 == "crash" && $13 !~ /crashed=(send|recv)/ { print "a peer crashed (no fault of ours): " $0; next }
    $7 == "false-success" || $7 == "hang" || $7 == "crash" || $7 == "no-line" { bad++; print "fault: " $0 }
    short && $12 == "clean" && $7 != "exact" { bad++; print "not exact on a clean line: " $0 }
    short && $12 == "bad" && $7 == "exact" { bad++; print "came through exact although it cannot: " $0 }
    END { exit bad > 0 }' "$log"
}

scratch=""
stop_all() {
  local pid
  for pid in $(jobs -rp); do kill -TERM "$pid" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "$scratch" ] && rm -rf "$scratch"
}

main() {
  parse_options "$@"
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-soak.XXXXXX")
  trap stop_all EXIT
  trap 'echo "soak.sh: interrupted" >&2; exit 130' INT TERM
  if [ "$self_test_only" -eq 1 ] || [ "$short" -eq 1 ]; then
    echo "soak: the classifier's checks" >&2
    self_test || exit 1
    [ "$self_test_only" -eq 1 ] && exit 0
  fi
  local runs
  if [ "$short" -eq 1 ]; then runs=$(short_runs); else runs=$(grid_runs); fi
  runs=$(order_runs <<<"$runs")
  local total
  total=$(wc -l <<<"$runs")
  {
    echo "# soak $(date -u +%FT%TZ) pelmora=$pelmora -j $jobs_wanted grace=$grace factor=$factor margin=$margin turnaround=$turnaround"
    echo "# leg rate ber drop seed sizes class send recv seconds files expectation note"
  } >"$log"
  echo "soak: $total runs, $jobs_wanted at a time, log $log" >&2
  local id=0 run_line
  while read -r run_line; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs_wanted" ]; do wait -n; done
    id=$((id + 1))
    # shellcheck disable=SC2086
    run_one "$id" $run_line 2>"$scratch/run$id.err" &
    echo "soak: started $id/$total: $run_line" >&2
  done <<<"$runs"
  wait
  summarize | tee "$log.summary"
  verdict || [ "$report_only" -eq 1 ]
}

main "$@"
