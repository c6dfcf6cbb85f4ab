#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, ASan + UBSan, own build tree
# build-fuzz) and runs each for a bounded time over its seeds. Prints the
# executions per target; exits non-zero when any target finds a fault. A
# finding is left in build-fuzz/findings/<target>/; once fixed, keep it in
# fuzz/regressions/<target>/, where CTest replays it in every build.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 45)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-45}
targets=(worker_requests decoders fragmenters proc_stat)
build=build-fuzz

bash scripts/install-deps.sh

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTRANSCODER_FUZZ=ON -DTRANSCODER_BUILD_TESTS=OFF -DTRANSCODER_BUILD_BENCH=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_all

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

fuzz_passed=0; fuzz_failed=0
for target in "${targets[@]}"; do
  corpus="$work/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  log="$work/$target.log"
  status=0
  # -timeout: one input may take this many seconds; -rss_limit_mb: the
  # process may grow this far (a leak or runaway allocation is a finding).
  "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
    -print_final_stats=1 -close_fd_mask=3 -artifact_prefix="$findings/" \
    "$corpus" "$build/fuzz/seeds/$target" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $target: ${runs:-?} executions in ${seconds} s, no finding"
    fuzz_passed=$((fuzz_passed + 1))
  else
    echo "fuzz $target: FAILED after ${runs:-?} executions (exit $status); input kept in $findings"
    grep -E "ERROR:|runtime error:|SUMMARY:|Test unit written" "$log" | head -20 || true
    fuzz_failed=$((fuzz_failed + 1))
  fi
done
echo "fuzz: $fuzz_passed targets passed, $fuzz_failed failed"
[ "$fuzz_failed" -eq 0 ]
