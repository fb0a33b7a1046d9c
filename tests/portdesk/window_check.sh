#!/usr/bin/env bash
# Runs under xvfb-run: starts the real portdesk, waits for its window on the
# X display, checks that a second start hands over to it and ends, and
# stops the first by its pid.
set -u
prog=$1
tmp=$(mktemp -d)
export PORTVANE_ROOT=$tmp/root PORTVANE_RUNDIR=$tmp/run PORTVANE_DEVDIR=$tmp/dev
export XDG_RUNTIME_DIR=$tmp/xdg PORTVANE_SERVICE_BACKEND=builtin
unset QT_QPA_PLATFORM
mkdir -p "$PORTVANE_ROOT" "$PORTVANE_RUNDIR" "$PORTVANE_DEVDIR" "$XDG_RUNTIME_DIR"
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

"$prog" --lang de &
pid=$!
found=
for _ in $(seq 1 300); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"Orvane Portvane"'; then
    found=1
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$found" ]; then
  echo "FAIL: no window titled 'Orvane Portvane' appeared" >&2
  exit 1
fi
echo "window appeared"

# The second copy brings the first to the front and ends at once.
timeout 30 "$prog" --lang de
rc=$?
if [ "$rc" != 0 ]; then
  echo "FAIL: the second start ended with $rc" >&2
  exit 1
fi
if ! kill -0 "$pid" 2>/dev/null; then
  echo "FAIL: the first copy is gone" >&2
  exit 1
fi
echo "second start handed over"
exit 0
