#!/usr/bin/env bash
# Fleet updates: `tandril-fleet update --all` of N = 1, 8 and 24 virtual modules (on
# TCP/IP, behind routers and on USB) against the baseline of the same updates done by
# sequential `updater -G -U -d SERIAL` runs on the same fleet, each side on a fresh
# fleet and a fresh store, with a real module's timing (2 ms per 256 bytes written into
# flash, 1.5 s away after REBOOT) and without it (the virtual module's default: at once,
# 300 ms away). Aims, with the timing: 24 modules at least 8x faster than sequential,
# and no more than 3x the time of one module; peak resident memory of tandril-fleet
# under 64 MiB for 24 modules. Runs in a private network namespace of its own.
#
#   bash bench/fleet/fleet.sh [build dir, default build/plain]
#   FLEET_SIZES="1 8" FLEET_PROFILES=on bash bench/fleet/fleet.sh   # a shorter run
#   FLEET_KEEP=1 ...   keeps every run's output, report and time (the path is printed)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/plain}" && pwd)

if [ "${2:-}" != "--inside" ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    exec $SUDO env FLEET_SIZES="${FLEET_SIZES:-}" FLEET_PROFILES="${FLEET_PROFILES:-}" FLEET_KEEP="${FLEET_KEEP:-}" \
        unshare -n bash "$0" "$build" --inside
fi

. "$root/scripts/lib/virtual_devices.sh"
. "$root/scripts/lib/virtual_fleet.sh"
vd_network 10.80.0

sizes=${FLEET_SIZES:-1 8 24}
profiles=${FLEET_PROFILES:-on off}
for tool in sim/module/tandril-sim src/updater tools/fleet/tandril-fleet; do
    if [ ! -x "$build/$tool" ]; then
        echo "fleet bench: $build/$tool is missing; build it first" >&2
        exit 1
    fi
done

work=$(mktemp -d)
cleanup() {
    vf_server_stop
    if [ -n "${FLEET_KEEP:-}" ]; then echo "runs kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
vf_server_start "$build" "$work"
url=$vf_url

# measure SIDE N PROFILE: one run on a fresh fleet and store; sets seconds, peak_kib and
# failed (how many modules did not end updated, by the side's own account).
measure() {
    local side=$1 n=$2 profile=$3 run="$work/$1-$2-$3"
    mkdir -p "$run"
    vf_layout "$n"
    if [ "$side" = sequential ]; then
        # Modules behind a router first: the router's own reboot takes their network away.
        {
            echo "failed=0"
            for serial in "${vf_sub_serials[@]}"; do
                echo "'$build/src/updater' -i '$run/store' -u '$url' -G -U -d $serial -r ${vf_router_of[$serial]} >> '$run/out' 2>&1 || failed=\$((failed + 1))"
            done
            for serial in "${vf_usb_serials[@]}" "${vf_tcp_serials[@]}" "${vf_router_serials[@]}"; do
                echo "'$build/src/updater' -i '$run/store' -u '$url' -G -U -d $serial >> '$run/out' 2>&1 || failed=\$((failed + 1))"
            done
            echo "echo \$failed > '$run/failed'"
        } > "$run/command.sh"
    else
        {
            echo "'$build/tools/fleet/tandril-fleet' update --all -i '$run/store' -u '$url' --report '$run/report.csv' > '$run/out' 2>&1"
        } > "$run/command.sh"
    fi
    # tandril-sim's own resident memory once the modules hold what they received (it is
    # the parent of /usr/bin/time, the parent of this script).
    echo "status=\$?; sed -n 's/^VmRSS: *//p' /proc/\$(ps -o ppid= -p \$PPID | tr -d ' ')/status > '$run/sim-rss'; exit \$status" >> "$run/command.sh"
    local status=0
    "$build/sim/module/tandril-sim" --discovery 10.80.0.2 $(vf_sim_args "$profile") \
        -- /usr/bin/time -f "%e %M" -o "$run/time" bash "$run/command.sh" \
        > "$run/sim.out" 2> "$run/sim.log" || status=$?
    read -r seconds peak_kib < "$run/time"
    if [ "$side" = fleet ]; then
        # Modules the report does not name as updated (missing ones included).
        failed=$(python3 -c 'import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
print(int(sys.argv[2]) - sum(r["result"] == "updated" for r in rows))' "$run/report.csv" "$n" 2>/dev/null || echo "?")
    else
        failed=$(cat "$run/failed" 2>/dev/null || echo "?")
    fi
    if [ "$failed" != 0 ] || [ "$status" != 0 ]; then
        echo "  ($side, N=$n, profile $profile: exit status $status, $failed modules not updated; last lines:)" >&2
        tail -n 5 "$run/out" >&2
    fi
}

ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }
mib() { awk "BEGIN { printf \"%.1f\", ${1:-0} / 1024 }"; }

echo "fleet update benchmark: a 96 KiB firmware image per module; sequential = one"
echo "'updater -G -U -d SERIAL' after another (no wait for the module's return),"
echo "fleet = 'tandril-fleet update --all' (each module verified after its reboot)"
for profile in $profiles; do
    echo
    if [ "$profile" = on ]; then
        echo "timing profile on: write-ms-per-256=2, reboot-offline=1500"
    else
        echo "timing profile off: the virtual module's defaults (no flash time, 300 ms away after REBOOT)"
    fi
    printf '%4s  %-22s %13s %8s %9s %8s %11s %10s\n' N "TCP+routers+behind+USB" "sequential s" "fleet s" \
        speed-up "x one's" "fleet peak" "sim after"
    one=""
    for n in $sizes; do
        measure sequential "$n" "$profile"
        sequential=$seconds
        measure fleet "$n" "$profile"
        fleet=$seconds
        [ -n "$one" ] || one=$fleet
        vf_layout "$n"
        printf '%4s  %-22s %13s %8s %8sx %7sx %7s MiB %6s MiB\n' "$n" \
            "$vf_tcp+$vf_routers+$((vf_routers * vf_subs))+$vf_usb" \
            "$sequential" "$fleet" "$(ratio "$sequential" "$fleet")" "$(ratio "$fleet" "$one")" \
            "$(mib "$peak_kib")" "$(mib "$(cat "$work/fleet-$n-$profile/sim-rss" | tr -dc 0-9)")"
        # What bounds the fleet's time: its slowest module.
        python3 -c 'import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
slow = max(rows, key=lambda r: float(r["seconds"]))
print("        slowest module: %s (%s) %.1f s" % (slow["serial"], slow["place"], float(slow["seconds"])))' \
            "$work/fleet-$n-$profile/report.csv" 2>/dev/null || true
        if [ "$profile" = on ] && [ "$n" = 24 ]; then
            aim_speed=$(ratio "$sequential" "$fleet")
            aim_one=$(ratio "$fleet" "$one")
            aim_peak=$peak_kib
        fi
    done
done
if [ -n "${aim_speed:-}" ]; then
    echo
    verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo MISSED; fi; }
    echo "aim, 24 modules with the timing: at least 8x faster than sequential: ${aim_speed}x ($(verdict "$aim_speed >= 8"))"
    echo "aim, 24 modules with the timing: at most 3x one module's time: ${aim_one}x ($(verdict "$aim_one <= 3"))"
    echo "aim, peak resident memory of tandril-fleet for 24 modules under 64 MiB: $(mib "$aim_peak") MiB ($(verdict "$aim_peak < 65536"))"
fi
