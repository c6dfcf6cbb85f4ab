#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: once in a normal
# build, once under AddressSanitizer + UndefinedBehaviorSanitizer.
# Usage: scripts/test.sh [--fast]   (--fast skips the sanitizer pass)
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
echo "both builds:"
echo "$passed passed, $failed failed, $skipped skipped"
