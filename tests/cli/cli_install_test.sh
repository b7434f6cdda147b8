#!/usr/bin/env bash
# `cmake --install` of a build tree into a scratch prefix yields bin/pelmora, the man page
# pelmora(1) and the bash completion; the page renders without warnings and the completion
# offers the commands. Usage: cli_install_test.sh BUILD-DIR
set -u
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # description expected actual
  if [ "$2" = "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1
check "cmake --install succeeds" 0 $?
[ -x "$work/prefix/bin/pelmora" ]; check "bin/pelmora" 0 $?
"$work/prefix/bin/pelmora" --version | grep -q '^pelmora '; check "the installed pelmora runs" 0 $?
page="$work/prefix/share/man/man1/pelmora.1"
[ -f "$page" ]; check "share/man/man1/pelmora.1" 0 $?
completion="$work/prefix/share/bash-completion/completions/pelmora"
[ -f "$completion" ]; check "share/bash-completion/completions/pelmora" 0 $?

# The page: groff (or nroff) renders it without a warning, with its sections.
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  check "the man page renders without warnings" "" "$warnings"
  rendered=$(groff -man -Tutf8 "$page" 2>/dev/null | sed 's/.\x08//g')
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT EXAMPLES; do
    grep -q "^$section" <<<"$rendered"; check "the man page has $section" 0 $?
  done
  grep -q "124" <<<"$rendered"; check "the man page lists the timeout status" 0 $?
else
  echo "note: groff is not installed (package groff-base); the page was only found, not rendered"
fi

# The completion: the commands after "pelmora", the protocols after --protocol.
complete_words() {  # words...
  bash -c '
    complete() { :; }
    . "$0"
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _pelmora
    printf "%s\n" "${COMPREPLY[@]}"' "$completion" "$@" 2>/dev/null | sort | tr '\n' ' '
}
check "completion of commands" "--help --version demo nullmodem receive send " "$(complete_words pelmora '')"
check "completion of --protocol" "bht bht-buffer block " "$(complete_words pelmora send --protocol b)"
check "completion of --flow" "none rtscts " "$(complete_words pelmora receive --flow '')"
check "completion of --existing" "skip " "$(complete_words pelmora receive --existing s)"

# --device offers the serial ports: by-id links, USB adapters and modems, and the ttyS* ports
# with a UART; no other tty, no ttyS* without one. A path that is no port completes as a file.
root=$work/root
mkdir -p "$root/dev/serial/by-id" "$root/sys/class/tty/ttyS0" "$root/sys/class/tty/ttyS1" "$work/line"
touch "$root/dev/serial/by-id/usb-FTDI_FT232R-if00-port0" "$root/dev/ttyUSB0" "$root/dev/ttyACM1" \
  "$root/dev/ttyS0" "$root/dev/ttyS1" "$root/dev/tty5" "$root/dev/console" "$work/line/a"
echo 4 >"$root/sys/class/tty/ttyS0/type"  # a 16550A
echo 0 >"$root/sys/class/tty/ttyS1/type"  # no UART
export PELMORA_COMPLETION_ROOT=$root
check "completion of --device: the serial ports" \
  "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0 /dev/ttyACM1 /dev/ttyS0 /dev/ttyUSB0 " \
  "$(complete_words pelmora send --device '')"
check "completion of -d /dev/ttyU" "/dev/ttyUSB0 " "$(complete_words pelmora receive -d /dev/ttyU)"
check "completion of --device: another path as a file" "$work/line/a " \
  "$(complete_words pelmora send --device "$work/line/")"
unset PELMORA_COMPLETION_ROOT

[ "$failures" -eq 0 ]
