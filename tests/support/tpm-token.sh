#!/usr/bin/env bash
# A TPM 2.0 token for the tests: a private software TPM (swtpm) behind a private resource manager
# (tpm2-abrmd on a D-Bus session bus of its own: without one, the TPM runs out of object slots
# after a few tpm2-tools calls), and a tpm2-pkcs11 store in DIR with one token set up by tpm2_ptool.
#
#   tpm-token.sh start DIR LABEL USER_PIN SO_PIN   writes DIR/env: the variables the module and
#                                                  tpm2_ptool need (KEY=VALUE lines)
#   tpm-token.sh stop DIR                          ends the three processes
#
# The TPM's dictionary-attack lockout is set to 1,000 tries so that tests of a wrong PIN never lock
# it (the lockout counts for the whole TPM, not per token).
set -euo pipefail
command=$1 dir=$2

stop() {
  for name in abrmd dbus swtpm; do
    [[ -f $dir/$name.pid ]] || continue
    kill "$(cat "$dir/$name.pid")" 2>/dev/null || true
    rm -f "$dir/$name.pid"
  done
}

case $command in
start)
  label=$3 user_pin=$4 so_pin=$5
  mkdir -p "$dir/state" "$dir/store"
  trap stop ERR
  # The TPM's port and, right above it, its control port (where the swtpm TCTI looks for it).
  port=$(python3 -c '
import socket
while True:
    a, b = socket.socket(), socket.socket()
    a.bind(("127.0.0.1", 0))
    try:
        b.bind(("127.0.0.1", a.getsockname()[1] + 1))
    except OSError:
        continue
    print(a.getsockname()[1])
    break')
  ctrl=$((port + 1))
  swtpm socket --tpm2 --tpmstate dir="$dir/state" --daemon --pid file="$dir/swtpm.pid" \
    --server type=tcp,port="$port",bindaddr=127.0.0.1 --ctrl type=tcp,port="$ctrl",bindaddr=127.0.0.1 \
    --flags not-need-init,startup-clear --log file="$dir/swtpm.log"
  dbus-daemon --session --fork --address="unix:path=$dir/bus" --print-pid=1 >"$dir/dbus.pid"
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus
  tpm2-abrmd --session --allow-root --flush-all --tcti="swtpm:host=127.0.0.1,port=$port" >"$dir/abrmd.log" 2>&1 &
  echo $! >"$dir/abrmd.pid"
  tcti=tabrmd:bus_type=session
  export TPM2TOOLS_TCTI=$tcti TPM2_PKCS11_TCTI=$tcti TPM2_PKCS11_STORE=$dir/store
  for _ in $(seq 100); do
    tpm2_getcap properties-fixed >/dev/null 2>&1 && break
    kill -0 "$(cat "$dir/abrmd.pid")" 2>/dev/null || { cat "$dir/abrmd.log" >&2; false; }
    sleep 0.05
  done
  tpm2_dictionarylockout --setup-parameters --max-tries=1000 --recovery-time=1 --lockout-recovery-time=1 >/dev/null
  tpm2_ptool init >/dev/null
  tpm2_ptool addtoken --pid=1 --label="$label" --userpin="$user_pin" --sopin="$so_pin" >/dev/null
  printf '%s\n' "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" "TPM2TOOLS_TCTI=$tcti" \
    "TPM2_PKCS11_TCTI=$tcti" "TPM2_PKCS11_STORE=$dir/store" >"$dir/env"
  ;;
stop) stop ;;
*) echo "usage: $0 start DIR LABEL USER_PIN SO_PIN | stop DIR" >&2; exit 2 ;;
esac
