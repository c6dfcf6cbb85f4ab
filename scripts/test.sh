#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: once in a normal
# build, once under AddressSanitizer + UndefinedBehaviorSanitizer.
# Usage: scripts/test.sh [--fast]   (--fast skips the sanitizer pass)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
start=$(date +%s)

echo "== normal build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
built=$(date +%s)
echo "== tests (normal build)"
(cd build && ctest --output-on-failure -j2 --timeout 300)
tested=$(date +%s)
echo "timing: normal build $((built - start)) s, tests $((tested - built)) s"

if [ "${1:-}" = "--fast" ]; then exit 0; fi

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTRANSCODER_SANITIZE=ON \
  -DTRANSCODER_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
abuilt=$(date +%s)
echo "== tests (sanitizer build)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-asan && ctest --output-on-failure -j2 --timeout 600)
atested=$(date +%s)
echo "timing: sanitizer build $((abuilt - tested)) s, tests $((atested - abuilt)) s"
