#!/usr/bin/env bash
# Builds everything and runs the test suite in four passes: the whole suite
# in a normal build, the whole suite under AddressSanitizer +
# UndefinedBehaviorSanitizer with leak detection, the threaded test programs
# (CTest label "threads") under ThreadSanitizer, and each libFuzzer target for
# a bounded time (scripts/fuzz.sh). The project's own targets build with
# -Werror (TRANSCODER_WERROR).
#
# Every pass runs even when an earlier one failed. The last line is always
# the summary over all passes, "N passed, N failed, N skipped"; the exit
# status is non-zero when any test failed or any build or ctest run failed
# (each such build or run counts as one failure in the summary).
# Usage: scripts/test.sh [--fast]   (--fast: the normal pass only)
set -uo pipefail
cd "$(dirname "$0")/.."

fast=0
case "${1:-}" in
  "") ;;
  --fast) fast=1 ;;
  *) echo "usage: scripts/test.sh [--fast]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh || { echo "install-deps failed"; echo "0 passed, 1 failed, 0 skipped"; exit 1; }

jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

passed=0; failed=0; skipped=0
problems=()  # builds and ctest runs that failed outright

# Adds one ctest run's counts to the totals. CTest ends with
#   "NN% tests passed, N tests failed out of M"
# where M counts skipped tests (as passed) but not disabled ones, and lists
# both under "The following tests did not run:" as "(Skipped)"/"(Disabled)".
count() {
  local pass=$1 log=$2 rc=$3 summary total bad skip disabled
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$summary" ]; then
    problems+=("$pass: ctest printed no summary (exit status $rc)")
    failed=$((failed + 1))
    return
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.*, ([0-9]+) tests? failed .*/\1/' <<<"$summary")
  # Only the "did not run" list: a test's own output may say "(Skipped)" too.
  skip=$(awk '/^The following tests did not run:/ {list = 1; next}
              list && !/^[[:space:]]+[0-9]+ - / {list = 0}
              list && /\(Skipped\)$/ {n++}
              END {print n + 0}' "$log")
  disabled=$(awk '/^The following tests did not run:/ {list = 1; next}
                  list && !/^[[:space:]]+[0-9]+ - / {list = 0}
                  list && /\(Disabled\)$/ {n++}
                  END {print n + 0}' "$log")
  passed=$((passed + total - bad - skip))
  failed=$((failed + bad))
  skipped=$((skipped + skip + disabled))
  if [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then
    problems+=("$pass: ctest exited with status $rc")
    failed=$((failed + 1))
  fi
}

# Configures and builds one tree (only the target in $targets when that is
# set); false, with one failure counted, when either step fails.
targets=""
build() {
  local pass=$1 dir=$2
  shift 2
  if ! cmake -S . -B "$dir" -DTRANSCODER_WERROR=ON "$@" >"$logs/$dir-configure.log" 2>&1; then
    cat "$logs/$dir-configure.log"
    problems+=("$pass: configure failed")
    failed=$((failed + 1))
    return 1
  fi
  if ! cmake --build "$dir" -j"$jobs" ${targets:+--target "$targets"}; then
    problems+=("$pass: build failed")
    failed=$((failed + 1))
    return 1
  fi
}

# Runs ctest in one tree with the given arguments and counts the result.
run_tests() {
  local pass=$1 dir=$2 rc
  shift 2
  (cd "$dir" && ctest --output-on-failure -j2 --no-tests=error "$@") 2>&1 | tee "$logs/$dir.log"
  rc=${PIPESTATUS[0]}
  count "$pass" "$logs/$dir.log" "$rc"
}

summary() {
  local p
  for p in "${problems[@]}"; do echo "FAILED: $p"; done
  echo "$passed passed, $failed failed, $skipped skipped"
  [ "$failed" -eq 0 ]
  exit $?
}

start=$(date +%s)
echo "== normal build"
if build normal build -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  built=$(date +%s)
  echo "== tests (normal build)"
  run_tests normal build --timeout 300
  echo "timing: normal build $((built - start)) s, tests $(($(date +%s) - built)) s"
fi

if [ "$fast" -eq 1 ]; then
  echo "normal build:"
  summary
fi

start=$(date +%s)
echo "== sanitizer build (ASan + UBSan)"
if build asan build-asan -DCMAKE_BUILD_TYPE=Debug -DTRANSCODER_SANITIZE=ON \
    -DTRANSCODER_BUILD_BENCH=OFF; then
  built=$(date +%s)
  echo "== tests (sanitizer build)"
  # Leak detection on; scripts/lsan.supp lists only third-party leaks.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:allocator_may_return_null=1"
  export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  run_tests asan build-asan --timeout 600
  echo "timing: sanitizer build $((built - start)) s, tests $(($(date +%s) - built)) s"
fi

# Only the programs that run threads of their own, or drive processes that do
# (CTest label "threads", built by the target threads_tests together with the
# transcoder and coreclient programs they start): the rest gains nothing from
# ThreadSanitizer and would only cost CI time. Third-party suppressions are in
# scripts/tsan.supp.
start=$(date +%s)
echo "== thread sanitizer build (TSan)"
targets=threads_tests
if build tsan build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRANSCODER_TSAN=ON \
    -DTRANSCODER_BUILD_BENCH=OFF; then
  built=$(date +%s)
  echo "== threaded tests (thread sanitizer build)"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
  run_tests tsan build-tsan -L threads --timeout 600
  echo "timing: thread sanitizer build $((built - start)) s, tests $(($(date +%s) - built)) s"
fi
targets=""

# Fuzzing: each libFuzzer target runs for a bounded time in its own clang
# build tree (scripts/fuzz.sh); each target counts as one test.
start=$(date +%s)
echo "== fuzzing (clang 14, libFuzzer + ASan + UBSan)"
fuzz_status=0
bash scripts/fuzz.sh 45 | tee "$logs/fuzz.log" || fuzz_status=$?
fuzz_ok=$(sed -n 's/^fuzz: \([0-9]*\) targets passed, \([0-9]*\) failed$/\1/p' "$logs/fuzz.log")
fuzz_bad=$(sed -n 's/^fuzz: \([0-9]*\) targets passed, \([0-9]*\) failed$/\2/p' "$logs/fuzz.log")
if [ -z "$fuzz_ok" ]; then fuzz_ok=0; fuzz_bad=1; problems+=("fuzz: the build or the script failed"); fi
if [ "$fuzz_status" -ne 0 ] && [ "${fuzz_bad:-0}" -eq 0 ]; then fuzz_bad=1; fi
passed=$((passed + fuzz_ok)); failed=$((failed + fuzz_bad))
echo "timing: fuzzing $(($(date +%s) - start)) s"

echo "all passes:"
summary
