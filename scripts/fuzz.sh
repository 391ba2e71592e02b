#!/usr/bin/env bash
# fuzz.sh [RUNS] [TARGET...]: runs every fuzz target (or only the named ones) for RUNS
# inputs each (default 1000000) in the clang AddressSanitizer + UndefinedBehaviorSanitizer
# build, starting from the seed corpus in tests/fuzz_corpus/<target>. For use outside CI.
# New inputs go to a scratch corpus, never into the committed seeds; an input that
# crashes a target is kept as build/fuzz/<target>-crash-... and the script exits with 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${1:-1000000}
shift || true
case $runs in
'' | *[!0-9]*)
    echo "usage: $0 [RUNS] [TARGET...]" >&2
    exit 2
    ;;
esac

bash scripts/setup.sh
build=build/asan
export CCACHE_BASEDIR="$root"
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Check -DTANDRIL_SANITIZE=address,undefined \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi

if [ $# -gt 0 ]; then
    targets=("$@")
else
    mapfile -t targets < <(ctest --test-dir "$build" -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: *//p')
fi
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets in $build" >&2
    exit 1
fi
# Only the fuzz targets: the rest of the tree is the test command's business.
cmake --build "$build" --target "${targets[@]}"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1
out="$root/build/fuzz"
mkdir -p "$out"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=()
for target in "${targets[@]}"; do
    exe=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
    if [ -z "$exe" ]; then
        echo "== $target: no such fuzz target" >&2
        failed+=("$target")
        continue
    fi
    seeds="tests/fuzz_corpus/$target"
    corpus=("$scratch/$target")
    mkdir -p "$scratch/$target"
    if [ -d "$seeds" ]; then
        corpus+=("$seeds")
    else
        echo "== $target: no seed corpus in $seeds" >&2
    fi
    echo "== $target: $runs runs"
    start=$(date +%s)
    if "$exe" -runs="$runs" -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$out/$target-" "${corpus[@]}" >"$out/$target.log" 2>&1; then
        echo "   passed in $(($(date +%s) - start)) s ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$out/$target.log" | grep -o '[0-9]*$') inputs)"
    else
        echo "   FAILED after $(($(date +%s) - start)) s; see $out/$target.log" >&2
        tail -n 30 "$out/$target.log" >&2
        failed+=("$target")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]}" >&2
    exit 1
fi
echo "all ${#targets[@]} fuzz targets passed"
