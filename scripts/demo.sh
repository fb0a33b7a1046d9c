#!/usr/bin/env bash
# Starts the demo from an existing normal build (scripts/run.sh builds it):
# demo ports in the registry, a local lanbox-sim, the two driver daemons,
# and the COM ports in the device dir.
#
#   scripts/demo.sh          start (stopping an earlier demo first)
#   scripts/demo.sh stop     stop what an earlier start started
#
# Paths follow PORTVANE_ROOT, PORTVANE_RUNDIR and PORTVANE_DEVDIR (defaults
# /var/lib/portvane, /run/portvane and /dev).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/normal
run_dir=${PORTVANE_RUNDIR:-/run/portvane}
dev_dir=${PORTVANE_DEVDIR:-/dev}

find_bin() { find "$bin" -type f -name "$1" -perm -u+x 2>/dev/null | head -n1; }
REG=$(find_bin portvane-reg)
VANELINK=$(find_bin vanelink)
VANEDIAL=$(find_bin vanedial)
SIM=$(find_bin lanbox-sim)
MODE=$(find_bin portvane-mode)

# Ends a process of ours named by a pid file, only when the pid is still the
# program the file was written for.
stop_pidfile() {  # pid file, program path
  local file=$1 prog=$2 pid state
  [ -f "$file" ] || return 0
  pid=$(head -n1 "$file" | tr -dc 0-9)
  if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$prog" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    # Gone, or ended and waiting to be reaped by whoever adopted it.
    for _ in $(seq 100); do
      state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || true)
      [ -z "$state" ] || [ "$state" = Z ] && break
      sleep 0.1
    done
  fi
  rm -f "$file"
}

stop_demo() {
  [ -n "$VANELINK" ] && stop_pidfile "$run_dir/vanelink.pid" "$VANELINK"
  [ -n "$VANEDIAL" ] && stop_pidfile "$run_dir/vanedial.pid" "$VANEDIAL"
  [ -n "$SIM" ] && stop_pidfile "$run_dir/lanbox-sim.pid" "$SIM"
  return 0
}

if [ "${1:-}" = "stop" ]; then
  stop_demo
  echo "Demo stopped."
  exit 0
fi

for p in "$REG" "$VANELINK" "$VANEDIAL"; do
  if [ -z "$p" ]; then echo "missing programs: run scripts/run.sh (it builds them)" >&2; exit 1; fi
done
stop_demo
mkdir -p "$run_dir"

params='HKLM\SYSTEM\CurrentControlSet\Services'
echo "Configuring the demo ports in the registry:"
# COM5: a Lanbox port whose device is the local lanbox-sim, port A.
"$REG" add "$params\\Vanelink\\Parameters\\Vanelink0" /v DosDevices /t REG_SZ /d COM5 /f >/dev/null
"$REG" add "$params\\Vanelink\\Parameters\\Vanelink0" /v Description /t REG_SZ /d "Demo Lanbox port" /f >/dev/null
"$REG" add "$params\\Vanelink\\Parameters\\Vanelink0" /v TargetAddress /t REG_SZ /d 127.0.0.1 /f >/dev/null
"$REG" add "$params\\Vanelink\\Parameters\\Vanelink0" /v TargetPort /t REG_SZ /d A /f >/dev/null
# COM7: a LAN modem port.
"$REG" add "$params\\Vanedial\\Parameters\\Vanedial0" /v DosDevices /t REG_SZ /d COM7 /f >/dev/null
"$REG" add "$params\\Vanedial\\Parameters\\Vanedial0" /v Description /t REG_SZ /d "Demo LAN modem" /f >/dev/null
echo "  COM5  Lanbox port, target 127.0.0.1 port A"
echo "  COM7  LAN modem port"

if [ -n "$SIM" ]; then
  nohup "$SIM" --bind 127.0.0.1 --serial A:loopback >"$run_dir/lanbox-sim.log" 2>&1 &
  echo $! >"$run_dir/lanbox-sim.pid"
  for _ in $(seq 50); do grep -q '^ready' "$run_dir/lanbox-sim.log" 2>/dev/null && break; sleep 0.1; done
  echo "lanbox-sim started (pid $!): $(head -n1 "$run_dir/lanbox-sim.log"), log $run_dir/lanbox-sim.log"
else
  echo "lanbox-sim: not built yet"
fi

# COM5 connects to the lanbox-sim at its open (the sim loops its serial
# side back); without a sim the Lanbox port runs on the loopback device.
# The modem ports run the emulated modem (AT commands; calls come later).
lanbox_opts=()
[ -n "$SIM" ] || lanbox_opts=(--loopback-device)
"$VANELINK" "${lanbox_opts[@]}" || { echo "vanelink failed to start (exit $?)" >&2; exit 1; }
"$VANEDIAL" || { echo "vanedial failed to start (exit $?)" >&2; exit 1; }
echo "vanelink started (pid $(head -n1 "$run_dir/vanelink.pid")), vanedial started (pid $(head -n1 "$run_dir/vanedial.pid"))"

echo
echo "COM ports in $dev_dir:"
for c in COM5 COM7; do
  if [ -L "$dev_dir/$c" ]; then
    echo "  $dev_dir/$c -> $(readlink "$dev_dir/$c") -> $(readlink -f "$dev_dir/$c")"
  else
    echo "  $dev_dir/$c: missing"
  fi
done
echo
echo "Try:"
[ -n "$MODE" ] && echo "  $MODE COM5                  # settings through the native channel"
[ -n "$MODE" ] && echo "  $MODE COM7 --terminal       # type AT commands (Ctrl-] leaves)"
echo "  /usr/bin/python3 -m serial.tools.miniterm $dev_dir/COM7 9600   # any serial program on the pty"
echo "  scripts/demo.sh stop"
