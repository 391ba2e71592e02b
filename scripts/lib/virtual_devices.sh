# Sourced by the scripts that run the updater against the virtual devices (the checks,
# the demo, the memory benchmark). vd_network alone gives them a private network; call
# vd_start BUILD WORK FIRMWARE_BYTES inside a private network namespace of the caller's
# own: it brings up the veth pair of vd_network, serves one build (20000) of
# module $vd_serial from the virtual update server, and starts that module on TCP/IP.
# Sets vd_url; vd_stop ends both servers.

vd_serial=00C0FFEE
vd_pids=()

# vd_network NET (say 10.9.7): inside a private network namespace, a veth pair with
# NET.1 on vd0 and NET.2 on vd1, and the multicast route through vd0, so discovery's
# queries and the modules' answers have an interface to travel on.
vd_network() {
    local net=$1
    ip link set lo up
    ip link add vd0 type veth peer name vd1
    ip addr add "$net.1/24" dev vd0
    ip addr add "$net.2/24" dev vd1
    ip link set vd0 up multicast on
    ip link set vd1 up multicast on
    ip route add 224.0.0.0/4 dev vd0
}

vd_start() {
    local build=$1 work=$2 firmware=$3
    vd_network 10.9.7

    mkdir -p "$work/catalogue"
    "$build/sim/birdtool/birdtool" make -o "$work/catalogue/fw.bird" --loader 0x10000000:@512 \
        --firmware "0x4000:@$firmware" --info "20000,2.0.0,$vd_serial,TD-Motor2" >/dev/null
    cat >"$work/catalogue/catalogue.txt" <<CATALOGUE
[device $vd_serial]
firmware = TDX-100
build = 20000 2.0.0 fw.bird
CATALOGUE
    "$build/sim/update_server/tandril-update-server" --catalogue "$work/catalogue" \
        >"$work/server.out" 2>"$work/server.log" &
    vd_pids+=($!)
    "$build/sim/module/tandril-sim" --discovery 10.9.7.1 \
        --tcp "serial=0x$vd_serial,address=4,reboot-offline=100,heartbeat=0" >"$work/sim.out" 2>&1 &
    vd_pids+=($!)
    local _
    for _ in $(seq 100); do
        grep -q '^ready' "$work/sim.out" && [ -s "$work/server.out" ] && break
        sleep 0.1
    done
    if ! grep -q '^ready' "$work/sim.out" || [ ! -s "$work/server.out" ]; then
        echo "the virtual devices did not start: $(cat "$work/sim.out" "$work/server.log")" >&2
        return 1
    fi
    vd_url=$(head -n 1 "$work/server.out")
}

vd_stop() {
    local pid
    for pid in "${vd_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    vd_pids=()
}
