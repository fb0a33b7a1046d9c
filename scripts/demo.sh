#!/usr/bin/env bash
# Starts the demo from an existing normal build (scripts/run.sh builds it):
# the services of the two drivers and of the helper service VaneweaveAux, a
# local lanbox-sim, demo ports written into Weaveport.ini and applied by the
# helper service (which starts the drivers), and the COM ports in the device
# dir; then an edit applied the same way.
#
#   scripts/demo.sh          start (stopping an earlier demo first)
#   scripts/demo.sh stop     stop what an earlier start started
#
# Paths follow PORTVANE_ROOT, PORTVANE_RUNDIR and PORTVANE_DEVDIR (defaults
# /var/lib/portvane, /run/portvane and /dev). The services run on the
# service layer's built-in backend, so the machine's systemd units stay as
# they are (PORTVANE_SERVICE_BACKEND=systemd runs them as units instead).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/normal
run_dir=${PORTVANE_RUNDIR:-/run/portvane}
dev_dir=${PORTVANE_DEVDIR:-/dev}
export PORTVANE_SERVICE_BACKEND=${PORTVANE_SERVICE_BACKEND:-builtin}

find_bin() { find "$bin" -type f -name "$1" -perm -u+x 2>/dev/null | head -n1; }
SVC=$(find_bin portvane-service)
REG=$(find_bin portvane-reg)
CFG=$(find_bin portvane-config)
AUX=$(find_bin vaneweave-aux)
VANELINK=$(find_bin vanelink)
VANEDIAL=$(find_bin vanedial)
SIM=$(find_bin lanbox-sim)
MODE=$(find_bin portvane-mode)
services="VaneweaveAux Vanelink Vanedial"  # the helper first: it restarts nothing meanwhile

# Ends the demo's lanbox-sim, named by the pid file the demo wrote, only
# when the pid is still that program.
stop_sim() {
  local file=$run_dir/lanbox-sim.pid pid state
  [ -f "$file" ] || return 0
  pid=$(head -n1 "$file" | tr -dc 0-9)
  if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$SIM" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || true)
      [ -z "$state" ] || [ "$state" = Z ] && break
      sleep 0.1
    done
  fi
  rm -f "$file"
}

stop_demo() {
  [ -n "$SVC" ] || return 0
  for s in $services; do
    if "$SVC" stop "$s" >/dev/null 2>&1; then
      "$SVC" wait "$s" stopped 30 >/dev/null 2>&1 || echo "$s did not stop in time" >&2
    fi
  done
  [ -n "$SIM" ] && stop_sim
  return 0
}

if [ "${1:-}" = "stop" ]; then
  stop_demo
  echo "Demo stopped."
  exit 0
fi

for p in "$SVC" "$REG" "$CFG" "$AUX" "$VANELINK" "$VANEDIAL"; do
  if [ -z "$p" ]; then echo "missing programs: run scripts/run.sh (it builds them)" >&2; exit 1; fi
done
stop_demo
mkdir -p "$run_dir"

# The services, pointing at this build: the drivers, started by the helper
# service when their ports change, and the helper service itself. A service
# an earlier demo made keeps its entry (deleting a driver's service would
# delete its ports too) and gets this build's program.
lanbox_opts=""
[ -n "$SIM" ] || lanbox_opts=" --loopback-device"
service() {  # name, type, start, image
  if "$SVC" query "$1" >/dev/null 2>&1; then
    "$REG" add "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$1" /v ImagePath /t REG_SZ /d "$4" /f >/dev/null
  else
    "$SVC" create "$1" --type "$2" --start "$3" --image "$4" >/dev/null
  fi
}
service Vanelink driver demand "\"$VANELINK\"$lanbox_opts"
service Vanedial driver demand "\"$VANEDIAL\""
service VaneweaveAux process auto "\"$AUX\""
echo "Services: Vanelink ($VANELINK), Vanedial ($VANEDIAL), VaneweaveAux ($AUX)"

if [ -n "$SIM" ]; then
  nohup "$SIM" --bind 127.0.0.1 --serial A:loopback >"$run_dir/lanbox-sim.log" 2>&1 &
  echo $! >"$run_dir/lanbox-sim.pid"
  for _ in $(seq 50); do grep -q '^ready' "$run_dir/lanbox-sim.log" 2>/dev/null && break; sleep 0.1; done
  echo "lanbox-sim started (pid $!): $(head -n1 "$run_dir/lanbox-sim.log"), log $run_dir/lanbox-sim.log"
else
  echo "lanbox-sim: not built yet; COM5 runs on the loopback device"
fi

# The demo ports, in Weaveport.ini as an administrator writes them; set
# again when an earlier demo left them.
# COM5: a Lanbox port whose device is the local lanbox-sim, port A.
# COM7: a LAN modem port (AT commands).
echo
echo "Configuring the demo ports in Weaveport.ini:"
lanbox=(TargetAddress=127.0.0.1 DataPort=8000 "Description=Demo Lanbox port")
modem=("Description=Demo LAN modem")
if "$CFG" show COM5 >/dev/null 2>&1; then
  "$CFG" set COM5 "${lanbox[@]}" >/dev/null
else
  "$CFG" add lanbox --com 5 "${lanbox[@]}" >/dev/null
fi
if "$CFG" show COM7 >/dev/null 2>&1; then
  "$CFG" set COM7 "${modem[@]}" >/dev/null
else
  "$CFG" add modem --com 7 "${modem[@]}" >/dev/null
fi
"$CFG" list | sed 's/^/  /'

echo
echo "Starting the helper service and applying the configuration:"
"$SVC" start VaneweaveAux >/dev/null
echo "  \$ portvane-config apply"
"$CFG" apply | sed 's/^/  /'

echo
echo "COM ports in $dev_dir:"
for c in COM5 COM7; do
  if [ -L "$dev_dir/$c" ]; then
    echo "  $dev_dir/$c -> $(readlink "$dev_dir/$c") -> $(readlink -f "$dev_dir/$c")"
  else
    echo "  $dev_dir/$c: missing"
  fi
done

pid_of() { "$SVC" query "$1" 2>/dev/null | awk '/PID/ {print $3}'; }
echo
echo "An edit, applied the same way (a description needs no driver restart):"
before="$(pid_of Vanelink)/$(pid_of Vanedial)"
echo "  \$ portvane-config set COM7 \"Description=Demo LAN modem, edited\""
"$CFG" set COM7 "Description=Demo LAN modem, edited" | sed 's/^/  /'
echo "  \$ portvane-config apply"
"$CFG" apply | sed 's/^/  /'
after="$(pid_of Vanelink)/$(pid_of Vanedial)"
echo "  driver pids (Vanelink/Vanedial) before $before, after $after"

echo
echo "Try:"
[ -n "$MODE" ] && echo "  $MODE COM5                  # settings through the native channel"
[ -n "$MODE" ] && echo "  $MODE COM7 --terminal       # type AT commands (Ctrl-] leaves)"
echo "  /usr/bin/python3 -m serial.tools.miniterm $dev_dir/COM7 9600   # any serial program on the pty"
echo "  $CFG add lanbox --com 6 TargetAddress=127.0.0.1 && $CFG apply"
echo "  scripts/demo.sh stop"
