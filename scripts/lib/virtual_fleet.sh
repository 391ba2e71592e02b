# Sourced by the scripts that update a mixed fleet of virtual modules (the fleet
# benchmark, the demo): which modules a fleet of N has, the tandril-sim arguments that
# run it, and an update server with a newer build for every one of them.
#
# Every module runs build 1100 (2.13.0) and, once it has received firmware, reboots
# into 1300 (2.15.1), the build the catalogue offers: one generic image per model
# (96 KiB), shared by all modules of that model.

# Serial numbers by kind: modules on TCP/IP, routers (on TCP/IP), modules behind the
# routers (counting on from router to router), modules on USB.
vf_tcp_base=0x10000001
vf_router_base=0x20000001
vf_sub_base=0x30000001
vf_usb_base=0x40000001
vf_module_keys="model=0x13,build=1100,version=2.13.0,new-build=1300,new-version=2.15.1"
vf_router_keys="model=0x04,build=1100,version=2.13.0,new-build=1300,new-version=2.15.1"
# A real module's timing: 2 ms per 256 bytes written into flash, 1.5 s away after REBOOT.
vf_timing_keys="write-ms-per-256=2,reboot-offline=1500"

# vf_layout N: sets vf_tcp, vf_routers, vf_subs (behind each router) and vf_usb for a
# fleet of N = 1, 8 or 24 modules (any other N: that many on TCP/IP), and the arrays
# vf_tcp_serials, vf_router_serials, vf_sub_serials, vf_usb_serials and vf_router_of
# (a module behind a router -> its router), serial numbers as %08X.
vf_layout() {
    case $1 in
    1) vf_tcp=1 vf_routers=0 vf_subs=0 vf_usb=0 ;;
    8) vf_tcp=4 vf_routers=1 vf_subs=2 vf_usb=1 ;;
    24) vf_tcp=14 vf_routers=2 vf_subs=3 vf_usb=2 ;;
    *) vf_tcp=$1 vf_routers=0 vf_subs=0 vf_usb=0 ;;
    esac
    vf_tcp_serials=() vf_router_serials=() vf_sub_serials=() vf_usb_serials=()
    declare -gA vf_router_of=()
    local i r
    for ((i = 0; i < vf_tcp; i++)); do vf_tcp_serials+=("$(printf %08X $((vf_tcp_base + i)))"); done
    for ((i = 0; i < vf_usb; i++)); do vf_usb_serials+=("$(printf %08X $((vf_usb_base + i)))"); done
    for ((r = 0; r < vf_routers; r++)); do
        vf_router_serials+=("$(printf %08X $((vf_router_base + r)))")
        for ((i = 0; i < vf_subs; i++)); do
            local sub
            sub=$(printf %08X $((vf_sub_base + r * vf_subs + i)))
            vf_sub_serials+=("$sub")
            vf_router_of[$sub]=${vf_router_serials[r]}
        done
    done
}

# vf_sim_args on|off: the tandril-sim arguments of the fleet vf_layout set last, with
# a real module's timing or without it; one word per line.
vf_sim_args() {
    local timing=""
    if [ "$1" = on ]; then timing=",$vf_timing_keys"; fi
    echo "--defaults"
    echo "heartbeat=1000$timing"
    if [ "$vf_tcp" -gt 0 ]; then
        echo "--tcp"
        echo "serial=$vf_tcp_base,count=$vf_tcp,address=4,$vf_module_keys"
    fi
    if [ "$vf_routers" -gt 0 ]; then
        echo "--tcp"
        echo "serial=$vf_router_base,count=$vf_routers,address=2,$vf_router_keys"
        echo "--sub"
        echo "serial=$vf_sub_base,count=$vf_subs,address=10,$vf_module_keys"
    fi
    if [ "$vf_usb" -gt 0 ]; then
        echo "--usb"
        echo "serial=$vf_usb_base,count=$vf_usb,address=4,$vf_module_keys"
    fi
}

# vf_catalogue BUILD DIR N: the update server's catalogue in DIR for every module of a
# fleet of N (and so of every smaller layout).
vf_catalogue() {
    local build=$1 dir=$2 serial
    mkdir -p "$dir"
    "$build/sim/birdtool/birdtool" make -o "$dir/motor-1300.bird" --loader 0x10000000:@512 \
        --flags 1 --firmware 0x4000:@98304 --info 1300,2.15.1,,TD-Motor2 \
        --serial-offsets 0x4040:0 >/dev/null
    "$build/sim/birdtool/birdtool" make -o "$dir/router-1300.bird" --loader 0x10000000:@512 \
        --flags 1 --firmware 0x4000:@98304 --info 1300,2.15.1,,TD-Router \
        --serial-offsets 0x4040:0 >/dev/null
    vf_layout "$3"
    {
        for serial in "${vf_tcp_serials[@]}" "${vf_sub_serials[@]}" "${vf_usb_serials[@]}"; do
            printf '[device %s]\nfirmware = TDM-2\nbuild = 1300 2.15.1 motor-1300.bird\n' "$serial"
        done
        for serial in "${vf_router_serials[@]}"; do
            printf '[device %s]\nfirmware = TDR-1\nbuild = 1300 2.15.1 router-1300.bird\n' "$serial"
        done
    } > "$dir/catalogue.txt"
}

# vf_server_start BUILD WORK: the catalogue of a fleet of 24 in WORK/catalogue and the
# virtual update server on it; sets vf_url and vf_server_pid (vf_server_stop ends it).
# Fails with the server's log when it does not start.
vf_server_start() {
    local build=$1 work=$2
    vf_catalogue "$build" "$work/catalogue" 24
    "$build/sim/update_server/tandril-update-server" --catalogue "$work/catalogue" \
        > "$work/server.out" 2> "$work/server.log" &
    vf_server_pid=$!
    local _
    for _ in $(seq 100); do
        if [ -s "$work/server.out" ]; then break; fi
        sleep 0.1
    done
    vf_url=$(head -n 1 "$work/server.out")
    if [ -z "$vf_url" ]; then
        cat "$work/server.log" >&2
        echo "the virtual update server did not start" >&2
        return 1
    fi
}

vf_server_stop() {
    if [ -n "${vf_server_pid:-}" ]; then
        kill "$vf_server_pid" 2>/dev/null || true
        wait "$vf_server_pid" 2>/dev/null || true
        vf_server_pid=""
    fi
}
