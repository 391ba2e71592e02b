#!/usr/bin/env bash
# valgrind_check.sh [BUILD_DIR]: one full update (-G -U: download into the store, then
# the transfer into a virtual TCP/IP module) under valgrind's memcheck, in a private
# network namespace of its own (needs root). Fails on any invalid access, any definite
# leak and any descriptor the updater opened and left open at exit. Bounded to 5 minutes.
# VALGRIND_KEEP=FILE keeps the memcheck log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/plain}" && pwd)

if [ "${VALGRIND_CHECK_INSIDE:-}" != 1 ]; then
    VALGRIND_CHECK_INSIDE=1 exec unshare -n bash "$0" "$build"
fi

. "$root/scripts/lib/virtual_devices.sh"
work=$(mktemp -d)
trap 'vd_stop; [ -n "${VALGRIND_KEEP:-}" ] && cp "$work/valgrind.log" "$VALGRIND_KEEP"; rm -rf "$work"' EXIT
fail() {
    echo "valgrind check FAILED: $*" >&2
    exit 1
}
vd_start "$build" "$work" 8192 || fail "no virtual devices"

status=0
timeout 300 valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite --track-fds=yes --error-exitcode=99 --log-file="$work/valgrind.log" \
    "$build/src/updater" -i "$work/vornic" -u "$vd_url" -G -U -d "$vd_serial" \
    >"$work/out" 2>&1 </dev/null || status=$?

if [ "$status" -ne 0 ]; then
    cat "$work/out" "$work/valgrind.log" >&2
    [ "$status" -eq 124 ] && fail "not done within 5 minutes"
    [ "$status" -eq 99 ] && fail "memcheck found errors (above)"
    fail "the update failed with status $status"
fi
grep -q '^Update time: ' "$work/out" || fail "no update happened: $(cat "$work/out")"
# Descriptors the updater inherited (the log, the harness's own) are not its to close.
left=$(awk '
    / Open .*(descriptor|socket) [0-9]+/ { if (fd != "") print fd; fd = ""
        match($0, /(descriptor|socket) [0-9]+/); n = substr($0, RSTART, RLENGTH); sub(/.* /, "", n)
        if (n + 0 > 2) fd = n; next }
    /<inherited from parent>/ { fd = "" }
    END { if (fd != "") print fd }' "$work/valgrind.log" | sort -n | tr '\n' ' ')
grep -q 'FILE DESCRIPTORS: ' "$work/valgrind.log" || fail "valgrind listed no descriptors"
if [ -n "$left" ]; then
    cat "$work/valgrind.log" >&2
    fail "descriptors left open at exit: $left"
fi
echo "valgrind check passed: no invalid access, no definite leak, no descriptor left open"
