#!/usr/bin/env bash
# kill_check.sh [BUILD_DIR] [SECONDS]: kills `updater -G` and `updater -U` with SIGKILL at
# random points against the virtual update server and a virtual TCP/IP module, and after
# every kill checks that the store is whole (every BIRD file loads, the settings name a
# file that loads), that the next run succeeds, and that no temporary file survives it.
# Runs for about SECONDS (default 40) inside a private network namespace of its own
# (needs root). KILL_CHECK_SEED repeats a run's kill points.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/plain}" && pwd)
budget=${2:-40}

if [ "${KILL_CHECK_INSIDE:-}" != 1 ]; then
    KILL_CHECK_INSIDE=1 exec unshare -n bash "$0" "$build" "$budget"
fi

updater=$build/src/updater
birdtool=$build/sim/birdtool/birdtool
. "$root/scripts/lib/virtual_devices.sh"
serial=$vd_serial
work=$(mktemp -d)
trap 'vd_stop; rm -rf "$work"' EXIT
fail() {
    echo "kill check FAILED: $*" >&2
    exit 1
}

# Big enough that a kill often lands while a file is being written or firmware sent.
vd_start "$build" "$work" 262144 || fail "no virtual devices"
url=$vd_url
store=$work/vornic
dir=$store/updater/$serial

run() { # run ARGS...: one bounded run of the updater, its output in $work/last
    timeout 60 "$updater" -i "$store" -u "$url" "$@" >"$work/last" 2>&1
}

check_store() { # the store as a killed run may leave it: whole, temporaries aside
    [ -d "$dir" ] || return 0
    local f latest
    for f in "$dir"/*.bird; do
        [ -e "$f" ] || continue
        "$birdtool" show "$f" >/dev/null 2>&1 || fail "$1: $f does not load"
    done
    if [ -e "$dir/.settings" ]; then
        grep -qv '=' "$dir/.settings" && fail "$1: a settings line without '=': $(cat "$dir/.settings")"
        latest=$(sed -n 's/^LATEST_DOWNLOAD=//p' "$dir/.settings")
        if [ -n "$latest" ]; then
            "$birdtool" show "$dir/$latest" >/dev/null 2>&1 || fail "$1: LATEST_DOWNLOAD=$latest does not load"
        fi
    fi
    for f in "$dir"/.*.tmp.*; do
        [ -e "$f" ] && left=$((left + 1))
    done
    return 0
}

# A first undisturbed run of each command gives the length of the window to kill in.
start=$(date +%s%N)
run -G -d "$serial" || fail "the first -G failed: $(cat "$work/last")"
get_ms=$((($(date +%s%N) - start) / 1000000))
start=$(date +%s%N)
run -U -d "$serial" || fail "the first -U failed: $(cat "$work/last")"
update_ms=$((($(date +%s%N) - start) / 1000000))

seed=${KILL_CHECK_SEED:-$$}
RANDOM=$seed
echo "kill check: seed $seed, -G takes ${get_ms} ms, -U ${update_ms} ms, about ${budget} s"
kills=0
left=0
deadline=$(($(date +%s) + budget))
while [ "$(date +%s)" -lt "$deadline" ]; do
    if [ $((RANDOM % 2)) -eq 0 ]; then
        args=(-G -d "$serial")
        window=$get_ms
    else
        args=(-U -d "$serial")
        window=$update_ms
    fi
    # A module rebooted by the last update is away for a moment.
    sleep 0.2
    delay_ms=$((RANDOM * 32768 + RANDOM))
    delay_ms=$((delay_ms % (window + 1)))
    "$updater" -i "$store" -u "$url" "${args[@]}" >/dev/null 2>&1 &
    victim=$!
    sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
    kill -KILL "$victim" 2>/dev/null || true
    wait "$victim" 2>/dev/null || true
    kills=$((kills + 1))
    what="${args[0]} killed after ${delay_ms} ms"
    check_store "$what"

    sleep 0.2
    run "${args[@]}" || fail "$what: the next run failed: $(cat "$work/last")"
    check_store "$what, then run again"
    for f in "$dir"/.*.tmp.*; do
        [ -e "$f" ] && fail "$what: $f survived the next run"
    done
done
echo "kill check passed: $kills kills, $left temporary files seen after a kill and removed"
