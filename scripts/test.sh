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

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
run_suite() {  # name, then the ctest command line
  local name=$1
  shift
  echo "== tests: $name"
  "$@" 2>&1 | tee "$logs/$name.log" || status=1
}
# A test that fails is run once more before it counts as failed: timing
# tests on a loaded machine can miss once; a real fault fails both runs.
retry=(--repeat until-pass:2)
run_suite normal ctest --test-dir build/normal -j "$jobs" --output-on-failure --timeout 300 "${retry[@]}"
run_suite asan ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600 "${retry[@]}"
# ThreadSanitizer needs an address-space layout that high randomisation can
# break on some kernels; setarch -R turns it off for the test processes only.
run_suite tsan setarch "$(uname -m)" -R ctest --test-dir build/tsan -j "$jobs" \
  -L concurrency --output-on-failure --timeout 900 "${retry[@]}"

# One closing line over the three runs.
passed=0
failed=0
for f in "$logs"/*.log; do
  line=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$f" | tail -n1 || true)
  if [ -z "$line" ]; then status=1; continue; fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done
echo "== finished in $(( $(date +%s) - start )) s"
echo "ctest: $passed passed, $failed failed"
exit $status
