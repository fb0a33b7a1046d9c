#!/usr/bin/env bash
# Configures and builds one flavour: normal, asan or tsan (default normal).
# Usage: scripts/build.sh [normal|asan|tsan] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-normal}
shift || true
case "$flavour" in
  normal) type=RelWithDebInfo ;;
  asan) type=Asan ;;
  tsan) type=Tsan ;;
  *) echo "unknown flavour '$flavour' (normal, asan, tsan)" >&2; exit 2 ;;
esac
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/portvane-ccache}
cmake -S . -B "build/$flavour" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
  -DPORTVANE_WERROR=$werror "$@" >/dev/null
if [ "$flavour" = tsan ]; then
  # Only the concurrency tests run under ThreadSanitizer.
  cmake --build "build/$flavour" --target portvane_concurrency_tests
else
  cmake --build "build/$flavour"
fi
