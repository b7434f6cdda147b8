#!/bin/bash
# The x86 and x64 builds registered side by side: with this build registered, the other build
# is registered and unregistered again, and this build's entries must all be left (the ProgIDs
# and the type library's key are shared by both registry views).
#
#   run_side_by_side_registration.sh OTHER_WINE OTHER_OCX WINE HOST_TEST
#
# OTHER_OCX: the other build's PELMORA.OCX; when it is not built, the test is skipped (77).
# HOST_TEST: this build's host test, which checks this build's entries (PELMORA_OCX_PATH).
set -euo pipefail
other_wine=${1:?wine of the other build}
other_ocx=${2:?module of the other build}
wine=${3:?wine of this build}
host_test=${4:?host test}
: "${PELMORA_OCX_PATH:?PELMORA_OCX_PATH names the module of this build}"

if [ ! -f "$other_ocx" ]; then
  echo "$other_ocx is not built: skipped"
  exit 77
fi
"$other_wine" regsvr32 /s "$other_ocx" || { echo "FAIL: registering $other_ocx"; exit 1; }
"$other_wine" regsvr32 /u /s "$other_ocx" || { echo "FAIL: unregistering $other_ocx"; exit 1; }
"$wine" "$host_test" --gtest_filter=RegistryTest.RegisteredServerHasEveryEntry
