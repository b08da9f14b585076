#!/usr/bin/env bash
# Loads files twice, once on a heap filled with 0x00 and once with 0xff, and names
# those whose pixels differ: a reader left part of the image unwritten, so the editor
# would show (and save) whatever memory held before.
#
# Usage: fuzz/uninit_scan.sh FORMAT FILE_OR_DIR...   (after fuzz/run.sh has built;
#        FUZZ_BUILD=DIR takes the fuzzers from another build folder)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
fmt="$1"
shift
binary="${FUZZ_BUILD:-$root/build-fuzz}/fuzz/fuzz_$fmt"
[[ -x "$binary" ]] || { echo "no $binary; run fuzz/run.sh first" >&2; exit 2; }

mapfile -t files < <(find "$@" -type f | sort)
[[ ${#files[@]} -gt 0 ]] || exit 0

digests() {
    # Every allocation filled whole, so unwritten pixels carry the fill byte.
    FUZZ_PRINT_PIXELS=1 \
    ASAN_OPTIONS="detect_leaks=0:malloc_fill_byte=$1:max_malloc_fill_size=2147483647" \
        "$binary" -runs=1 -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=60 "${files[@]}" 2>&1 |
        awk '/^Running: /{name=$2} /^pixels /{if (name != "") print name, $2, $3; name=""}'
}

join -j1 <(digests 0 | sort) <(digests 255 | sort) |
    awk '$3 != $5 {print "unwritten pixels:", $1, $2; found=1} END {exit found ? 1 : 0}'
