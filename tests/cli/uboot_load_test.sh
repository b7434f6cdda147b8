#!/usr/bin/env bash
# `pelmora send` to a bootloader's receivers: U-Boot's loadx (XModem) and loady (YModem), in
# QEMU (Debian's u-boot-qemu and qemu-system-arm), on the emulated UART's pseudo-terminal. Each
# file is checked with U-Boot's own crc32 over the size it reports. Exits 77 (skipped) when QEMU
# or the U-Boot image is missing. Usage: uboot_load_test.sh PATH-TO-PELMORA
set -u
pelmora=$(realpath "$1")
qemu=$(command -v qemu-system-aarch64)
firmware=/usr/lib/u-boot/qemu_arm64/u-boot.bin
if [ -z "$qemu" ] || [ ! -r "$firmware" ]; then
  echo "SKIP qemu-system-aarch64 and $firmware are needed"
  exit 77
fi
work=$(mktemp -d)
failures=0
qemu_pid=
cleanup() {
  [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null && wait "$qemu_pid" 2>/dev/null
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

"$qemu" -M virt -cpu cortex-a57 -display none -nic none -monitor none -bios "$firmware" \
  -serial pty >"$work/qemu.out" 2>&1 &
qemu_pid=$!
for _ in $(seq 50); do grep -q '/dev/pts/' "$work/qemu.out" && break; sleep 0.1; done
pty=$(grep -o '/dev/pts/[0-9]*' "$work/qemu.out" | head -1)
[ -n "$pty" ] || { echo "FAIL QEMU gave no serial pseudo-terminal"; cat "$work/qemu.out"; exit 1; }
stty -F "$pty" raw -echo

# Reads the console for up to `seconds` (or until the pattern has been seen) into
# $work/console; with `poke`, an Enter goes out every pass (to stop the autoboot).
console_until() {  # pattern seconds [poke]
  local deadline=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ -n "${3:-}" ] && printf '\r' >"$pty"
    timeout 0.5 cat "$pty" >>"$work/console"
    grep -q -- "$1" "$work/console" && return 0
  done
  return 1
}
console_command() {  # text
  : >"$work/console"
  printf '%s\r' "$1" >"$pty"
}

console_until '=> ' 60 poke
check "U-Boot reaches its prompt" 0 $?

# One load: U-Boot's command, pelmora's send of SIZE random bytes, then the size the command
# reports and U-Boot's crc32 over it. A pending request (loady's C, loadx's first C) is
# answered at once: the CLI keeps a receiver's waiting poll.
load_case() {  # command protocol size
  local command=$1 protocol=$2 size=$3
  head -c "$size" /dev/urandom >"$work/image.bin"
  printf 'z' | dd of="$work/image.bin" bs=1 seek=$((size - 1)) conv=notrunc status=none
  console_command "$command 0x40200000"
  console_until 'Ready for binary' 10
  check "$command $size B: U-Boot waits" 0 $?
  timeout 60 "$pelmora" send --device "$pty" --baud 115200 --quiet --protocol "$protocol" \
    "$work/image.bin"
  check "$command $size B: pelmora send exits 0" 0 $?
  console_until '=> ' 10
  reported=$(grep -o 'Total Size *= 0x[0-9a-fA-F]* = [0-9]* Bytes' "$work/console" | awk '{print $(NF-1)}')
  # loadx removes the 0x1A padding of the last block itself; loady takes the size block 0 gives.
  check "$command $size B: the size U-Boot reports" "$size" "$reported"
  console_command "crc32 0x40200000 $(printf '%x' "$size")"
  console_until '==> [0-9a-f]*' 10
  crc=$(grep -o '==> [0-9a-f]*' "$work/console" | awk '{print $2}')
  expected=$(gzip -c "$work/image.bin" | tail -c 8 | head -c 4 | od -An -tx4 | tr -d ' ')
  check "$command $size B: U-Boot's crc32 of the data" "$expected" "$crc"
}

for size in 1 1024 5000 70000; do load_case loadx xmodem "$size"; done
# loady takes one file of a batch.
for size in 1 5000 70000; do load_case loady ymodem "$size"; done

[ "$failures" -eq 0 ]
