#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: once in a normal
# build, once under AddressSanitizer + UndefinedBehaviorSanitizer; then runs
# each fuzz target for a bounded time (scripts/fuzz.sh).
# Usage: scripts/test.sh [--fast]   (--fast skips the sanitizer and fuzzing passes)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
start=$(date +%s)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Adds one ctest run's counts to the totals printed at the end.
passed=0; failed=0; skipped=0
count() {
  local log=$1 total bad skip
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -1)
  bad=$(sed -n 's/.*, \([0-9]*\) tests failed out of .*/\1/p' "$log" | tail -1)
  skip=$(grep -c '(Skipped)$' "$log" || true)
  passed=$((passed + ${total:-0} - ${bad:-0} - skip)); failed=$((failed + ${bad:-0})); skipped=$((skipped + skip))
}

echo "== normal build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
built=$(date +%s)
echo "== tests (normal build)"
(cd build && ctest --output-on-failure -j2 --timeout 300) | tee "$logs/normal.log"
count "$logs/normal.log"
tested=$(date +%s)
echo "timing: normal build $((built - start)) s, tests $((tested - built)) s"

if [ "${1:-}" = "--fast" ]; then
  echo "$passed passed, $failed failed, $skipped skipped"
  exit 0
fi

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTRANSCODER_SANITIZE=ON \
  -DTRANSCODER_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
abuilt=$(date +%s)
echo "== tests (sanitizer build)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:allocator_may_return_null=1"
export LSAN_OPTIONS="suppressions=$(pwd)/scripts/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-asan && ctest --output-on-failure -j2 --timeout 600) | tee "$logs/asan.log"
count "$logs/asan.log"
atested=$(date +%s)
echo "timing: sanitizer build $((abuilt - tested)) s, tests $((atested - abuilt)) s"
# ---- fuzzing pass: each libFuzzer target runs for a bounded time in its own
# clang build tree (scripts/fuzz.sh); each target counts as one test.
echo "== fuzzing (clang 14, libFuzzer + ASan + UBSan)"
fuzz_status=0
bash scripts/fuzz.sh 45 | tee "$logs/fuzz.log" || fuzz_status=$?
fuzz_ok=$(sed -n 's/^fuzz: \([0-9]*\) targets passed, \([0-9]*\) failed$/\1/p' "$logs/fuzz.log")
fuzz_bad=$(sed -n 's/^fuzz: \([0-9]*\) targets passed, \([0-9]*\) failed$/\2/p' "$logs/fuzz.log")
if [ -z "$fuzz_ok" ]; then fuzz_ok=0; fuzz_bad=1; fi  # the build or the script failed
if [ "$fuzz_status" -ne 0 ] && [ "${fuzz_bad:-0}" -eq 0 ]; then fuzz_bad=1; fi
passed=$((passed + fuzz_ok)); failed=$((failed + fuzz_bad))
fuzzed=$(date +%s)
echo "timing: fuzzing $((fuzzed - atested)) s"

echo "both builds and fuzzing:"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
