#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the system's main
# job: the drivers, the helper service and a local lanbox-sim, with demo
# ports whose COM names appear in the device dir.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh normal
exec bash scripts/demo.sh "$@"
