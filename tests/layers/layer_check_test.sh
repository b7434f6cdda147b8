#!/usr/bin/env bash
# scripts/check-layers.sh over small scratch trees: a tree that keeps to the layers passes, and
# each way of breaking them fails with a line that names the fault.
#
#   layer_check_test.sh PATH/TO/check-layers.sh
set -uo pipefail
checker=$1
scratch=$(mktemp -d /tmp/pelmora-layers.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

put() {  # tree path text...
  mkdir -p "$1/$(dirname "$2")"
  printf '%s\n' "${@:3}" >>"$1/$2"
}

# A tree that keeps to every rule, with one of each kind of use.
base=$scratch/base
put "$base" platform/file.h '#include <vector>' '#include "platform/posix/queue.h"'
put "$base" platform/posix/queue.h '#include <deque>'
put "$base" platform/CMakeLists.txt 'add_library(pelmora_platform STATIC file.cpp)'
put "$base" serial/byte_buffer.h '#include "platform/file.h"'
put "$base" serial/serial_port.h '#include "serial/byte_buffer.h"'
put "$base" serial/CMakeLists.txt 'add_library(pelmora_serial STATIC x.cpp)' \
  'target_link_libraries(pelmora_serial PUBLIC pelmora_platform Threads::Threads)'
put "$base" transfer/transfer_host.h '#include "serial/byte_buffer.h"'
put "$base" bht/bht_transfer.h '#include "bht_frames.h"' '#include "transfer/transfer_host.h"' \
  '#include "serial/byte_buffer.h"' '#include "platform/file.h"'
put "$base" bht/bht_frames.h '#include <cstdint>'
put "$base" bht/CMakeLists.txt 'add_library(pelmora_bht STATIC bht_transfer.cpp)' \
  '# target_link_libraries(pelmora_bht PUBLIC pelmora_control) is what must never be' \
  'target_link_libraries(pelmora_bht' '  PUBLIC pelmora_serial $<$<CONFIG:Debug>:-g> pelmora_platform)'
put "$base" ymodem/ymodem_transfer.h '#include "transfer/transfer_host.h"'
put "$base" ymodem/CMakeLists.txt 'add_library(pelmora_ymodem STATIC y.cpp)'
put "$base" engines/engine_factory.h '#include "bht/bht_transfer.h"' '#include "ymodem/ymodem_transfer.h"'
put "$base" engines/CMakeLists.txt 'add_library(pelmora_engines STATIC f.cpp)' \
  'target_link_libraries(pelmora_engines PUBLIC pelmora_bht pelmora_ymodem)'
put "$base" control/pelmora_ctrl.h '#include "serial/serial_port.h"' '#include "transfer/transfer_host.h"'
put "$base" control/pelmora_ctrl.cpp '#include "control/pelmora_ctrl.h"' \
  '#include "engines/engine_factory.h"'
put "$base" control/CMakeLists.txt 'add_library(pelmora_control STATIC pelmora_ctrl.cpp)' \
  'target_link_libraries(pelmora_control PUBLIC pelmora_engines pelmora_serial)'
put "$base" cli/main.cpp '#include "control/pelmora_ctrl.h"' '#include "testing/null_modem.h"' \
  '#include "ymodem/ymodem_transfer.h"'
put "$base" cli/CMakeLists.txt 'add_executable(pelmora main.cpp)' \
  'target_link_libraries(pelmora PRIVATE pelmora_control pelmora_null_modem)'
put "$base" testing/null_modem.h '#include "control/pelmora_ctrl.h"'
put "$base" testing/null_modem.cmake 'add_library(pelmora_null_modem STATIC null_modem.cpp)' \
  'target_link_libraries(pelmora_null_modem PUBLIC pelmora_control)'
put "$base" tests/bht/frames_test.cpp '#include "bht/bht_frames.h"' '#include "control/pelmora_ctrl.h"'

# name | file added | its text | expected: "pass" or a fragment of the failure line
cases=(
  'keeps to the layers||
|pass'
  'platform includes serial|platform/thread.cpp|#include "serial/byte_buffer.h"|platform/thread.cpp:1: includes "serial/byte_buffer.h"'
  'engine includes control|bht/bht_transfer.cpp|#include <cstdio>
#include "control/pelmora_ctrl.h"|bht/bht_transfer.cpp:2: includes "control/pelmora_ctrl.h"'
  'engine includes another engine|bht/bht_send.cpp|#include "ymodem/ymodem_transfer.h"|bht/bht_send.cpp:1: includes "ymodem/ymodem_transfer.h"'
  'engine includes the port itself|ymodem/y.cpp|#include "serial/serial_port.h"|ymodem/y.cpp:1: includes "serial/serial_port.h"'
  'control includes an engine|control/host.cpp|#include "bht/bht_transfer.h"|control/host.cpp:1: includes "bht/bht_transfer.h"'
  'control includes the engine folder beyond the factory|control/host.cpp|#include "engines/registry.h"|control/host.cpp:1: includes "engines/registry.h"'
  'relative path out of an engine|bht/bht_receive.cpp|#include "../control/pelmora_ctrl.h"|bht/bht_receive.cpp:1: includes "../control/pelmora_ctrl.h"'
  'angle brackets around our own folder|block/b.h|#include <control/pelmora_ctrl.h>|block/b.h:1: includes "control/pelmora_ctrl.h"'
  'spaced directive|serial/posix/device.cpp|  #  include   "transfer/transfer_host.h"|serial/posix/device.cpp:1: includes "transfer/transfer_host.h"'
  'folder the table does not know|bht/vendor_use.cpp|#include "vendor/crc.h"|a folder the layer table does not know'
  'engine library links the control|ymodem/CMakeLists.txt|target_link_libraries(pelmora_ymodem PRIVATE pelmora_control)|pelmora_ymodem links pelmora_control (from control/)'
  'control links an engine over lines|control/extra.cmake|target_link_libraries(pelmora_control
    PUBLIC
    pelmora_bht)|pelmora_control links pelmora_bht (from bht/)'
)

failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r -d '' name file text expect <<<"$entry" || true
  expect=${expect%$'\n'}
  tree=$scratch/case
  rm -rf "$tree"
  cp -r "$base" "$tree"
  [ -n "$file" ] && put "$tree" "$file" "$text"
  [ "$file" = bht/vendor_use.cpp ] && put "$tree" vendor/crc.h '#include <cstdint>'
  output=$(bash "$checker" "$tree" 2>&1)
  status=$?
  if [ "$expect" = pass ]; then
    if [ $status -ne 0 ]; then
      echo "FAIL $name: expected to pass, got:" >&2
      echo "$output" >&2
      failed=1
      continue
    fi
  elif [ $status -eq 0 ]; then
    echo "FAIL $name: passed, expected: $expect" >&2
    failed=1
    continue
  elif ! grep -qF -- "$expect" <<<"$output"; then
    echo "FAIL $name: expected: $expect; got:" >&2
    echo "$output" >&2
    failed=1
    continue
  elif [ "$(grep -c 'includes\|links' <<<"$output")" -ne 2 ]; then
    # the fault line and the summary: nothing else in the tree was taken for a fault
    echo "FAIL $name: more than the one fault reported:" >&2
    echo "$output" >&2
    failed=1
    continue
  fi
  echo "ok   $name"
done
exit $failed
