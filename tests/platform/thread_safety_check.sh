#!/usr/bin/env bash
# Runs clang's thread-safety analysis over each sample in a folder. A sample's first line says
# what the analysis must make of it: "// expect: clean" compiles without a warning, anything
# else is a diagnostic the compiler must fail with.
#
#   thread_safety_check.sh COMPILER SOURCE_ROOT SAMPLE_DIR
set -uo pipefail
compiler=$1 root=$2 samples=$3
failed=0
count=0
for sample in "$samples"/*.cpp; do
  count=$((count + 1))
  expect=$(sed -n '1s|^// expect: ||p' "$sample")
  if [ -z "$expect" ]; then
    echo "FAIL $(basename "$sample"): no '// expect:' line" >&2
    failed=1
    continue
  fi
  output=$("$compiler" -std=c++20 -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror \
    -I"$root" "$sample" 2>&1)
  status=$?
  if [ "$expect" = clean ]; then
    if [ $status -ne 0 ]; then
      echo "FAIL $(basename "$sample"): expected no warning, got:" >&2
      echo "$output" >&2
      failed=1
    else
      echo "ok   $(basename "$sample"): clean"
    fi
  elif [ $status -eq 0 ]; then
    echo "FAIL $(basename "$sample"): compiled, expected: $expect" >&2
    failed=1
  elif ! grep -qF -- "$expect" <<<"$output"; then
    echo "FAIL $(basename "$sample"): expected: $expect; got:" >&2
    echo "$output" >&2
    failed=1
  else
    echo "ok   $(basename "$sample"): $expect"
  fi
done
if [ $count -eq 0 ]; then
  echo "FAIL: no samples in $samples" >&2
  exit 1
fi
exit $failed
