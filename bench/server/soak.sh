#!/usr/bin/env bash
# The shared-device server for minutes, not seconds (outside CI; docs/soak.md): a
# virtual TCP/IP module held by tandril-share, 50 clients of the soak program against
# it, the module restarting every few minutes. Runs in a private network namespace of
# its own, so nothing reaches the machine's network. Exit status: the soak's (0 when
# nothing was lost or misrouted and the server's memory and descriptors stayed flat).
#
#   bash bench/server/soak.sh MINUTES [build dir, default build/plain] [soak options...]
#   e.g. bash bench/server/soak.sh 10 build/plain --clients 50 --restart-every 150
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
minutes=${1:?usage: soak.sh MINUTES [build dir] [soak options...]}
build=$(cd "${2:-$root/build/plain}" && pwd)
shift $(($# >= 2 ? 2 : 1))

if [ "${SOAK_INSIDE:-}" != 1 ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    exec $SUDO env SOAK_INSIDE=1 unshare -n bash "$0" "$minutes" "$build" "$@"
fi

. "$root/scripts/lib/virtual_devices.sh"
vd_network 10.79.0

work=$(mktemp -d)
cleanup() {
    vd_stop
    rm -rf "$work"
}
trap cleanup EXIT

serial=00D0A5E5
address=4
# Away 2 s after each reset, as a module's reboot takes a while.
"$build/sim/module/tandril-sim" --discovery 10.79.0.1 \
    --tcp "serial=0x$serial,address=$address,reboot-offline=2000" >"$work/sim.out" 2>"$work/sim.log" &
vd_pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$work/sim.out" && break; sleep 0.1; done
"$build/tools/share/tandril-share" -t TCP -d "$serial" >"$work/share.out" 2>"$work/share.log" &
share=$!
vd_pids=("$share" "${vd_pids[@]}") # the share goes before its module
for _ in $(seq 150); do grep -q '^serving' "$work/share.out" && break; sleep 0.1; done
endpoint=$(sed -n 's/^serving [0-9A-F]* on //p' "$work/share.out")
if [ -z "$endpoint" ]; then
    echo "soak: tandril-share did not start: $(cat "$work/share.log" "$work/sim.log")" >&2
    exit 1
fi
status=0
"$build/bench/server/soak" "$minutes" --share-pid "$share" --share-log "$work/share.log" \
    --endpoint "$endpoint" --address "$address" "$@" || status=$?
echo "tandril-share said:"
sed 's/^/  /' "$work/share.log"
exit $status
