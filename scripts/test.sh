#!/usr/bin/env bash
# Installs what is missing, builds the normal, the AddressSanitizer and the
# ThreadSanitizer builds, and runs the whole suite on the first two and the
# concurrency tests on the third.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
bash scripts/deps.sh
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

for flavour in normal asan tsan; do
  echo "== build $flavour"
  bash scripts/build.sh "$flavour"
done

echo "== tests: normal build"
ctest --test-dir build/normal -j "$jobs" --output-on-failure --timeout 300
echo "== tests: AddressSanitizer + UndefinedBehaviorSanitizer build"
ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600
echo "== tests: ThreadSanitizer build, concurrency tests"
# ThreadSanitizer's shadow layout needs the address-space randomisation that
# older runtimes expect; setarch -R turns it off for the test processes only.
setarch "$(uname -m)" -R ctest --test-dir build/tsan -j "$jobs" -L concurrency \
  --output-on-failure --timeout 900 --no-tests=ignore
echo "== all suites passed in $(( $(date +%s) - start )) s"
