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
# The LAN modem ports. COM7 places calls; COM6 takes them on 127.0.0.1
# port 8800 (plain) and 8843 (TLS); COM8 and COM9 are a soft-link pair that
# connect by themselves over port 8810 (COM8 passive, COM9 active).
modem_key="$params\\Vanedial\\Parameters"
modem_port() {  # key, DOS name, description, [ListenPort, [ListenPortSSL]]
  "$REG" add "$modem_key\\$1" /v DosDevices /t REG_SZ /d "$2" /f >/dev/null
  "$REG" add "$modem_key\\$1" /v Description /t REG_SZ /d "$3" /f >/dev/null
  [ -z "${4:-}" ] || "$REG" add "$modem_key\\$1" /v ListenPort /t REG_DWORD /d "$4" /f >/dev/null
  [ -z "${5:-}" ] || "$REG" add "$modem_key\\$1" /v ListenPortSSL /t REG_DWORD /d "$5" /f >/dev/null
  return 0
}
modem_port Vanedial0 COM7 "Demo LAN modem"
modem_port Vanedial1 COM6 "Demo LAN modem that takes calls" 8800 8843
modem_port Vanedial2 COM8 "Demo soft link, passive end" 8810
modem_port Vanedial3 COM9 "Demo soft link, active end"
# The soft-link profiles (dumb, quiet, no escape), stored once at the next
# start; the active end dials phonebook entry 0.
"$REG" add "$modem_key\\Vanedial2" /v ExecuteOnce /t REG_SZ /d '&F2S2=128&W' /f >/dev/null
"$REG" add "$modem_key\\Vanedial3" /v ExecuteOnce /t REG_SZ /d '&F3S2=128&W&Z0=127.0.0.1:8810' /f >/dev/null
# TLS calls: a self-signed certificate for the demo, trusted by the callers.
tls_dir=${PORTVANE_ROOT:-/var/lib/portvane}/tls
if command -v openssl >/dev/null; then
  mkdir -p "$tls_dir"
  if [ ! -s "$tls_dir/modem.crt" ] || [ ! -s "$tls_dir/modem.key" ]; then
    (umask 077; openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 3650 \
      -subj /CN=portvane-demo-modem -keyout "$tls_dir/modem.key" -out "$tls_dir/modem.crt" \
      >/dev/null 2>&1) || echo "  (could not make the demo certificate: TLS calls unavailable)"
  fi
  "$REG" add "$modem_key" /v TlsCertificateFile /t REG_SZ /d "$tls_dir/modem.crt" /f >/dev/null
  "$REG" add "$modem_key" /v TlsPrivateKeyFile /t REG_SZ /d "$tls_dir/modem.key" /f >/dev/null
  "$REG" add "$modem_key" /v TlsTrustedCertificatesFile /t REG_SZ /d "$tls_dir/modem.crt" /f >/dev/null
fi
echo "  COM7  LAN modem port"
echo "  COM6  LAN modem port taking calls on port 8800 (TLS: 8843)"
echo "  COM8  soft link, passive end (port 8810)"
echo "  COM9  soft link, active end (dials 127.0.0.1:8810)"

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
# The modem ports run the emulated modem: AT commands and calls.
lanbox_opts=()
[ -n "$SIM" ] || lanbox_opts=(--loopback-device)
"$VANELINK" "${lanbox_opts[@]}" || { echo "vanelink failed to start (exit $?)" >&2; exit 1; }
"$VANEDIAL" || { echo "vanedial failed to start (exit $?)" >&2; exit 1; }
echo "vanelink started (pid $(head -n1 "$run_dir/vanelink.pid")), vanedial started (pid $(head -n1 "$run_dir/vanedial.pid"))"

echo
echo "COM ports in $dev_dir:"
for c in COM5 COM6 COM7 COM8 COM9; do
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
echo "A call: on COM6 type ATS0=1 (answer at the first ring, 2 s later), then on COM7"
echo "  ATD127.0.0.1:8800        # CONNECT on both; typed text goes across; +++ (pauses around it), ATH"
echo "  ATS13=1D127.0.0.1:8843   # the same over TLS; AT&V1 shows the last call"
echo "The soft link: a plain serial cable between COM8 and COM9, no AT commands:"
echo "  socat - $dev_dir/COM8,rawer      # in one terminal"
echo "  socat - $dev_dir/COM9,rawer      # in another: lines typed in one appear in the other"
echo "  scripts/demo.sh stop"
