#!/usr/bin/env bash
# Starts the demo from an existing normal build (see scripts/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/normal
echo "Built programs:"
for p in vanelink vanedial vaneweave-aux lanbox-sim portvane-reg portvane-events; do
  f=$(find "$bin" -type f -name "$p" -perm -u+x 2>/dev/null | head -n1)
  if [ -n "$f" ]; then echo "  $p: $f"; else echo "  $p: not built yet"; fi
done
