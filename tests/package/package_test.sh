#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR: the tool as a person gets it. Installs the
# build into a temporary prefix and runs what was installed, builds a program against
# the installed library through pkg-config, makes the Debian package, checks it with
# lintian, unpacks it and runs it from there, and puts the packaged udev rules to work
# on the virtual USB bus. Nothing is installed outside a temporary directory.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
tmp=$(mktemp -d /tmp/tandril-package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
step() { echo "== $*"; }

# --- install into a prefix --------------------------------------------------------
step "cmake --install into a temporary prefix"
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"
for file in bin/updater bin/birdtool bin/tandril-sim bin/tandril-update-server \
    lib/libtandril2.so lib/pkgconfig/tandril2.pc include/tandril2/Tandril2/objects/Module.h \
    share/man/man1/updater.1.gz lib/udev/rules.d/60-tandril.rules \
    share/bash-completion/completions/updater; do
    [ -e "$prefix/$file" ] || fail "not installed: $file"
done
# The library's insides stay private: only what the object layer's headers include.
for private in vLinkManagerInternal.h tdusb_driver.h vStreamsocket.h packetfifo.cpp; do
    if find "$prefix/include" -name "$private" | grep -q .; then fail "private file installed: $private"; fi
done
# Every installed program has its manual page.
for program in "$prefix"/bin/*; do
    name=$(basename "$program")
    [ -e "$prefix/share/man/man1/$name.1.gz" ] || fail "no manual page for $name"
done

step "the installed updater: version line and usage"
set +e
"$prefix/bin/updater" -i "$tmp/store" >"$tmp/out" 2>"$tmp/err"
status=$?
set -e
[ "$status" -eq 0 ] || fail "updater without arguments exited with $status"
head -n 1 "$tmp/out" | grep -q '^Updater (Version: 2\.12\.0 ' || fail "version line: $(head -n 1 "$tmp/out")"
grep -q '^Application Usage:' "$tmp/err" || fail "no short usage on standard error"

step "manual pages render without warnings and name every option of the usage text"
for page in "$prefix"/share/man/man1/*.1.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$prefix/share/man/man1/updater.1.gz" 2>/dev/null |
    sed 's/\xe2\x80\x90/-/g' >"$tmp/updater.txt"
"$prefix/bin/updater" -i "$tmp/store" -X 0x10000 -h 2>"$tmp/usage" >/dev/null || true
options=$(sed -n 's/^ *\(-[A-Za-z]\+\) .*/\1/p; s/^ *\(-[A-Za-z]\) or -[a-z] .*/\1/p' "$tmp/usage" | sort -u)
[ "$(echo "$options" | wc -w)" -ge 20 ] || fail "the usage text lists too few options: $options"
# An option is described when an entry of its own (or a shared one) starts with it.
for option in $options; do
    grep -qE -- "^ {7}(-[^ ,]+( [a-z_.]+)?, )*$option\b" "$tmp/updater.txt" ||
        fail "updater(1) has no entry for $option"
done
for section in "EXIT STATUS" FILES ENVIRONMENT EXAMPLES; do
    grep -q "^$section" "$tmp/updater.txt" || fail "updater(1) has no $section section"
done

step "bash completion of the updater's options and their values"
complete_words() {
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tandril_updater; echo "${COMPREPLY[*]}"' \
        _ "$prefix/share/bash-completion/completions/updater" "$@"
}
while read -r expected words; do
    # shellcheck disable=SC2086
    got=$(complete_words $words '')
    [ "$got" = "${expected//|/ }" ] || fail "completion of '$words': '$got', expected '$expected'"
done <<'CASES'
USB|TCPIP|RECOVER updater -t
2400|4800|9600|19200|38400|57600|115200|230400 updater -o
CASES
[ "$(complete_words updater -OV)" = "-OVERRIDE" ] || fail "completion of -OV: $(complete_words updater -OV)"
[ "$(complete_words updater -d 40F5849A -U -t T)" = "TCPIP" ] || fail "completion of -t T"

step "a program built against the installed library through pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
flags=$(pkg-config --cflags --libs tandril2)
# All public headers together, then the program that uses them.
for header in $(cd "$prefix/include/tandril2" && find . -name '*.h' | sort); do
    echo "#include \"${header#./}\""
done >"$tmp/all_headers.cpp"
g++ -std=c++20 -fsyntax-only $flags "$tmp/all_headers.cpp" || fail "the public headers do not compile on their own"
g++ -std=c++20 -o "$tmp/program" "$source/tests/package/program.cpp" $flags || fail "pkg-config build failed"
if [ -x "$tmp/program" ]; then
    readelf -d "$tmp/program" | grep -q 'NEEDED.*libtandril2\.so\.2' || fail "program not linked to libtandril2.so.2"
    out=$(LD_LIBRARY_PATH=$prefix/lib "$tmp/program") || fail "program exited with $?"
    [ "$out" = "tandril2 2.12.0 vErrNotFound 0" ] || fail "program printed: $out"
fi

# --- the Debian package ------------------------------------------------------------
step "cpack -G DEB"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/deb" >"$tmp/cpack.log" || {
    cat "$tmp/cpack.log" >&2
    fail "cpack"
}
deb=$(ls "$tmp"/deb/*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' >"$tmp/contents"
for file in ./usr/bin/updater ./usr/lib/udev/rules.d/60-tandril.rules ./usr/share/man/man1/updater.1.gz \
    ./usr/lib/libtandril2.so.2 ./usr/lib/pkgconfig/tandril2.pc ./usr/share/doc/tandril-updater/copyright \
    ./usr/lib/python3/dist-packages/tandril_share.py; do
    grep -qx -- "$file" "$tmp/contents" || fail "not in the package: $file"
done
# Dependencies come from the binaries, so the libraries they link are named.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libusb-1.0-0 libcurl4 libczmq4 libhidapi-hidraw0 libc6; do
    [[ $depends == *"$library "* ]] || fail "Depends lacks $library: $depends"
done
dpkg-deb -e "$deb" "$tmp/control"
grep -q 'udevadm control --reload-rules' "$tmp/control/postinst" || fail "postinst does not reload the udev rules"
grep -q 'ldconfig' "$tmp/control/triggers" || fail "no ldconfig trigger"

step "lintian"
lintian --fail-on error "$deb" >"$tmp/lintian.txt" 2>&1 || fail "lintian found errors"
grep -v 'running with root privileges' "$tmp/lintian.txt" || true

step "the unpacked package runs"
root=$tmp/root
dpkg-deb -x "$deb" "$root"
set +e
"$root/usr/bin/updater" -i "$tmp/store" -h >"$tmp/out" 2>"$tmp/err"
status=$?
set -e
[ "$status" -eq 0 ] || fail "unpacked updater -h exited with $status"
head -n 1 "$tmp/out" | grep -q '^Updater (Version: 2\.12\.0 ' || fail "unpacked version line: $(head -n 1 "$tmp/out")"
grep -q 'Parameters to commands:' "$tmp/err" || fail "unpacked updater -h shows no parameters"
# The Python client imports from where the package puts it.
PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c 'import tandril_share' ||
    fail "the packaged tandril_share module does not import"

# --- the udev rules at work --------------------------------------------------------
# udevadm test runs the packaged rules (and only them) on a module and an i.MX boot ROM
# on the virtual USB bus of the packaged tandril-sim. It runs in a mount namespace of
# its own whose /dev and /run are empty, so that what udev writes stays there.
step "udev rules on the virtual USB bus"
if [ "$(id -u)" -ne 0 ] || ! command -v udevadm >/dev/null || ! unshare -m true 2>/dev/null; then
    echo "skipped: needs root, udevadm and a mount namespace"
else
    mkdir -p "$tmp/rules" "$tmp/olddev"
    cp "$root/usr/lib/udev/rules.d/60-tandril.rules" "$tmp/rules/"
    # Runs on the bus: a device's rule lines and tags, one device per block.
    cat >"$tmp/on_bus.sh" <<'EOF'
for device in /sys/devices/1-*; do
    [ -e "$device/idVendor" ] || continue
    echo "device $(cat "$device/idVendor"):$(cat "$device/idProduct")"
    udevadm test --action=add "$device" 2>&1 | grep -E '60-tandril\.rules:[0-9]+ |^TAGS='
done
for device in $(find /sys/devices -name 'hidraw[0-9]*'); do
    echo "device hidraw"
    udevadm test --action=add "$device" 2>&1 | grep -E '60-tandril\.rules:[0-9]+ |^TAGS='
done
EOF
    cat >"$tmp/namespace.sh" <<EOF
set -e
mount --make-rprivate /
for dir in /etc/udev/rules.d /usr/lib/udev/rules.d; do
    [ -d \$dir ] && mount --bind "$tmp/rules" \$dir
done
mount --bind /dev "$tmp/olddev"
mount -t tmpfs tmpfs /dev
for node in null zero random urandom full; do
    touch /dev/\$node
    mount --bind "$tmp/olddev/\$node" /dev/\$node
done
mount -t tmpfs tmpfs /run
exec "$root/usr/bin/tandril-sim" --usb serial=0x0012ABCD,model=0x14 --imx-usb uid=0123456789ABCDEF,loader=0 \
    -- sh "$tmp/on_bus.sh"
EOF
    timeout 60 unshare -m sh "$tmp/namespace.sh" >"$tmp/udev.txt" 2>&1 || fail "udevadm test run: $(cat "$tmp/udev.txt")"
    # The module and the boot ROM's hidraw node get the group, the mode and the seat
    # tag; the boot ROM's USB device itself (another vendor) is not touched.
    device_has_access() {
        awk -v want="$1" '
            /^device / { current = $2; next }
            current == want && / GROUP /  { group = 1 }
            current == want && / MODE 0660/ { mode = 1 }
            current == want && /^TAGS=.*:uaccess:/ { tag = 1 }
            END { exit !(group && mode && tag) }' "$tmp/udev.txt"
    }
    device_has_access "$(sed -n 's/.*ATTR{idVendor}=="\([0-9a-f]*\)".*/\1/p' "$tmp/rules/60-tandril.rules"):0014" ||
        fail "the module gets no access: $(cat "$tmp/udev.txt")"
    device_has_access hidraw || fail "the i.MX boot ROM's hidraw node gets no access: $(cat "$tmp/udev.txt")"
    awk '/^device / { current = $2; next } current == "1fc9:0130" && /60-tandril/ { exit 1 }' "$tmp/udev.txt" ||
        fail "the rules touch the boot ROM's USB device: $(cat "$tmp/udev.txt")"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package test passed"
