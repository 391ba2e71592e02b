#!/usr/bin/env bash
# Peak resident memory of a whole `updater -U -f` of a 1 MiB firmware image into a
# virtual module on TCP/IP, against the same update of a 1 KiB image (the process's
# own baseline: libraries, connection, store). Goal: the 1 MiB update stays within
# the baseline plus 3x the decompressed image. Runs in a private network namespace
# of its own, so nothing reaches the machine's network.
#
#   bash bench/update/memory.sh [build dir, default build/plain]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/plain}" && pwd)

if [ "${2:-}" != "--inside" ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    exec $SUDO unshare -n bash "$0" "$build" --inside
fi

. "$root/scripts/lib/virtual_devices.sh"
vd_network 10.78.0

work=$(mktemp -d)
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

serial=40F5849A
image=$((1024 * 1024))
"$build/sim/birdtool/birdtool" make -o "$work/big.bird" --loader 0x10000000:@512 \
    --flags 1 --firmware 0x4000:@$image --info 1300,2.15.1,$serial,TD-Motor2 >/dev/null
"$build/sim/birdtool/birdtool" make -o "$work/small.bird" --loader 0x10000000:@512 \
    --flags 1 --firmware 0x4000:@1024 --info 1300,2.15.1,$serial,TD-Motor2 >/dev/null

# A module that is back from its reboot at once, so the two updates run back to back.
"$build/sim/module/tandril-sim" --discovery 10.78.0.2 \
    --tcp "serial=0x$serial,model=0x13,heartbeat=0,reboot-offline=50" > "$work/sim.out" 2> "$work/sim.log" &
sim_pid=$!
for _ in $(seq 100); do
    if grep -q '^ready' "$work/sim.out"; then break; fi
    sleep 0.1
done
grep -q '^ready' "$work/sim.out" || { cat "$work/sim.log" >&2; echo "memory: the virtual module did not start" >&2; exit 1; }

# Peak resident set of one update in KiB; the update must succeed.
peak() {
    sleep 0.2
    if ! /usr/bin/time -v -o "$work/time.txt" "$build/src/updater" -i "$work/store" -u http://127.0.0.1:9/ \
        -U -d $serial -f "$1" > "$work/updater.out" 2>&1; then
        cat "$work/updater.out" >&2
        echo "memory: the update of $1 failed" >&2
        exit 1
    fi
    sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt"
}

small=$(peak "$work/small.bird")
big=$(peak "$work/big.bird")
limit=$((small + 3 * image / 1024))
echo "peak resident memory, update of a 1 KiB image (baseline)   $small KiB"
echo "peak resident memory, update of a 1 MiB image              $big KiB"
echo "above the baseline                                         $((big - small)) KiB = $(awk "BEGIN { printf \"%.2f\", ($big - $small) / ($image / 1024) }") x the image (goal: at most 3)"
