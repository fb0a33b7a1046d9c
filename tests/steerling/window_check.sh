#!/usr/bin/env bash
# Runs under xvfb-run: starts the real steerling with a device list given on
# the command line, waits for its window on the X display, and stops it by
# its pid.
set -u
prog=$1
tmp=$(mktemp -d)
export PORTVANE_ROOT=$tmp/root PORTVANE_RUNDIR=$tmp/run PORTVANE_DEVDIR=$tmp/dev
export XDG_CONFIG_HOME=$tmp/config XDG_RUNTIME_DIR=$tmp/xdg
unset QT_QPA_PLATFORM
mkdir -p "$PORTVANE_ROOT" "$PORTVANE_RUNDIR" "$PORTVANE_DEVDIR" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

printf 'SPDL1\r\n10.0.0.7\tB\t\tRack 2\r\n' > "$tmp/rack.sdl"
"$prog" --lang de "$tmp/rack.sdl" &
pid=$!
for _ in $(seq 1 300); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"rack.sdl - Steerling"'; then
    echo "window appeared"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
echo "FAIL: no window titled 'rack.sdl - Steerling' appeared" >&2
exit 1
