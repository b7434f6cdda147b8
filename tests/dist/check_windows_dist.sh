#!/usr/bin/env bash
# Checks the Windows distribution archive: it lists both builds of the control, each a DLL of
# its machine (x86-64 and i386), the registration scripts, the docs and every sample. With
# WINEPREFIX set (an initialised 64-bit prefix in which the control is not registered), it also
# runs register.cmd under Wine: the x64 build must be the 64-bit hosts' server and the x86 build
# the 32-bit hosts'; unregister.cmd must take both away.
#
#   bash tests/dist/check_windows_dist.sh ARCHIVE
set -uo pipefail

archive=${1:?the archive}
[ -f "$archive" ] || { echo "FAIL: no archive $archive" >&2; exit 1; }
work=$(mktemp -d /tmp/pelmora-windist.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

listing=$(cmake -E tar tf "$archive") || fail "the archive cannot be read"
top=$(head -1 <<<"$listing" | cut -d/ -f1)
here=$(cd "$(dirname "$0")/../.." && pwd)
expected=(x64/PELMORA.OCX x86/PELMORA.OCX register.cmd unregister.cmd docs/README.md)
[ -f "$here/docs/ocx.md" ] && expected+=(docs/ocx.md)
for sample in "$here"/samples/*; do expected+=("samples/$(basename "$sample")"); done
for entry in "${expected[@]}"; do
  grep -qx "$top/$entry" <<<"$listing" || fail "the archive lacks $entry"
done

# The PE machine of each build: 0x8664 for x64, 0x014c for x86; both DLLs.
(cd "$work" && cmake -E tar xf "$archive") || fail "the archive cannot be unpacked"
machine() {  # file -> machine and characteristics, as hex
  local pe
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  printf '%s %s' "$(od -An -tx2 -j$((pe + 4)) -N2 "$1" | tr -d ' ')" \
                 "$(od -An -tx2 -j$((pe + 22)) -N2 "$1" | tr -d ' ')"
}
check_build() {  # folder machine
  local file=$work/$top/$1/PELMORA.OCX
  [ -f "$file" ] || return
  read -r found characteristics <<<"$(machine "$file")"
  [ "$found" = "$2" ] || fail "$1/PELMORA.OCX is for machine 0x$found, not 0x$2"
  (( 0x$characteristics & 0x2000 )) || fail "$1/PELMORA.OCX is no DLL"
}
check_build x64 8664
check_build x86 014c
# The scripts keep Windows line ends (labels and goto need them).
for script in register.cmd unregister.cmd; do
  [ -f "$work/$top/$script" ] && ! grep -q $'\r$' "$work/$top/$script" &&
    fail "$script has no CRLF line ends"
done
# The in-process server that a host of each bitness finds for the control's ProgID: WINE is
# wine64 for the 64-bit registry view, wine for the 32-bit one.
server_of() {  # WINE
  local clsid
  clsid=$("$1" reg query 'HKCR\PELMORA.PelmoraCtrl.1\CLSID' /ve 2>/dev/null |
    grep -o '{[^}]*}') || return 0
  "$1" reg query "HKCR\\CLSID\\$clsid\\InprocServer32" /ve 2>/dev/null |
    grep -o '[A-Za-z]:\\.*OCX' || true
}
check_registration() {
  local wine64=/usr/lib/wine/wine64 wine32=wine
  local scripts="Z:${work//\//\\}\\$top"
  "$wine64" cmd /c "$scripts\\register.cmd" >"$work/register.log" 2>&1 ||
    fail "register.cmd failed: $(tr -d '\r' <"$work/register.log")"
  local for64 for32
  for64=$(server_of "$wine64")
  for32=$(server_of "$wine32")
  [[ "$for64" == *'\x64\PELMORA.OCX' ]] || fail "64-bit hosts find '${for64:-nothing}'"
  [[ "$for32" == *'\x86\PELMORA.OCX' ]] || fail "32-bit hosts find '${for32:-nothing}'"
  "$wine64" cmd /c "$scripts\\unregister.cmd" >"$work/unregister.log" 2>&1 ||
    fail "unregister.cmd failed: $(tr -d '\r' <"$work/unregister.log")"
  [ -z "$(server_of "$wine64")$(server_of "$wine32")" ] ||
    fail "unregister.cmd left a registration behind"
  [ "$status" = 0 ] &&
    echo "register.cmd: x64 for 64-bit hosts, x86 for 32-bit hosts; unregister.cmd: none left"
}
if [ -n "${WINEPREFIX:-}" ] && [ -d "$work/$top" ]; then check_registration; fi

[ "$status" = 0 ] && echo "$(basename "$archive"): both builds, the scripts, the docs and" \
  "${#expected[@]} entries in all"
exit "$status"
