#!/usr/bin/env bash
# Packs the Windows distribution of the control from the two Windows builds:
#
#   bash scripts/make-windows-dist.sh [OUTPUT_DIR]     # default build/windist
#
# It needs build/mingw64 and build/mingw32 built (cmake --build --preset mingw64 / mingw32) and
# writes OUTPUT_DIR/pelmora-VERSION-windows.zip, which holds
#   x64/PELMORA.OCX, x86/PELMORA.OCX    the control for 64-bit and for 32-bit hosts
#   register.cmd, unregister.cmd        both builds, each by the regsvr32 of its bitness
#   docs/                               the control's reference (docs/ocx.md; README.md besides)
#   samples/                            the samples in VBScript, JScript, VBA and C#
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/build/windist}
version=$(sed -n 's/^project(pelmora VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
name=pelmora-$version-windows

x64=$here/build/mingw64/ocx/PELMORA.OCX
x86=$here/build/mingw32/ocx/PELMORA.OCX
for built in "$x64" "$x86"; do
  [ -f "$built" ] || { echo "missing $built: build the mingw64 and mingw32 presets first" >&2; exit 1; }
done

stage=$out/$name
rm -rf "$stage" "$out/$name.zip"
mkdir -p "$stage/x64" "$stage/x86" "$stage/docs" "$stage/samples"
cp "$x64" "$stage/x64/PELMORA.OCX"
cp "$x86" "$stage/x86/PELMORA.OCX"
cp "$here/dist/windows/register.cmd" "$here/dist/windows/unregister.cmd" "$stage/"
# The reference of the control where it exists; the README (build, CLI, control) always.
[ -f "$here/docs/ocx.md" ] && cp "$here/docs/ocx.md" "$stage/docs/"
cp "$here/README.md" "$stage/docs/"
cp "$here"/samples/* "$stage/samples/"

(cd "$out" && cmake -E tar cf "$name.zip" --format=zip "$name")
rm -rf "$stage"
echo "$out/$name.zip"
