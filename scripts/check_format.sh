#!/usr/bin/env bash
# check_format.sh: fails (and names the files) when a C or C++ source of the
# repository differs from what clang-format makes of it with the repository's
# .clang-format. Format a file with `clang-format -i FILE`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
else
    mapfile -t files < <(find src sim tests bench tools -type f \
        \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) 2>/dev/null | sort)
fi
# One run over every file; each line it would change is reported as an error.
report=$(clang-format --dry-run -Werror "${files[@]}" 2>&1) && exit_code=0 || exit_code=$?
if [ "$exit_code" -ne 0 ]; then
    mapfile -t bad < <(printf '%s\n' "$report" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
    echo "check_format: ${#bad[@]} file(s) differ from clang-format (clang-format -i FILE):"
    printf '  %s\n' "${bad[@]}"
    [ ${#bad[@]} -gt 0 ] || printf '%s\n' "$report" | head -20
    exit 1
fi
echo "check_format: ${#files[@]} files formatted"
