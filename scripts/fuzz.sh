#!/usr/bin/env bash
# Runs every libFuzzer target for FUZZ_SECONDS (default 60) each, or for FUZZ_RUNS executions
# each when set. Seeds come from tests/fuzz/corpus/<target>; what the fuzzer finds is kept in
# build-fuzz/corpus/<target>, crashes in build-fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
runs=${FUZZ_RUNS:--1}
only=${FUZZ_TARGETS:-}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

mkdir -p build-fuzz/crashes
status=0
# One target per source, so that a binary left from a renamed target is not run.
for source in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  binary=build-fuzz/tests/fuzz/${name}_fuzz
  [[ -z "$only" || " $only " == *" $name "* ]] || continue
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus" "tests/fuzz/corpus/$name"
  limit=(-max_total_time="$seconds")
  [[ "$runs" != -1 ]] && limit=(-runs="$runs")
  echo "== $name"
  if ! "$binary" "${limit[@]}" -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$name-" \
      "$corpus" "tests/fuzz/corpus/$name" >"build-fuzz/$name.log" 2>&1; then
    status=1
    tail -40 "build-fuzz/$name.log"
  fi
  grep -E '^stat::number_of_executed_units|^Done' "build-fuzz/$name.log" || true
done
exit $status
