#!/usr/bin/env bash
# The shape of src/: no circle of files (a file and its header count as one, and an
# include is an arrow), and no room holding more than 35 % of the lines.
set -euo pipefail
cd "$1"
failed=0

# "from to" for every include of one of our own headers from another file.
arrows() {
    local file node target
    for file in $(find . -name '*.cpp' -o -name '*.h' | sed 's#^\./##'); do
        node=${file%.*}
        grep -oE '^#include "([a-z0-9_]+/)?[A-Za-z0-9_]+\.h"' "$file" | sed -E 's/#include "(.*)\.h"/\1/' |
            while read -r target; do
                # A header named without its room is its includer's neighbour.
                [[ $target == */* || $file != */* ]] || target=${file%/*}/$target
                if [[ $target != "$node" ]]; then echo "$node $target"; fi
            done
    done
}

if ! loops=$(arrows | tsort 2>&1 >/dev/null); then
    echo "a circle of files:" >&2
    echo "$loops" >&2
    failed=1
fi

lines() { find "$@" -type f -exec cat {} + | wc -l; }
total=$(lines .)
for room in */; do
    share=$(($(lines "$room") * 100 / total))
    if ((share > 35)); then
        echo "$room holds $share % of the lines of src/" >&2
        failed=1
    fi
done
exit $failed
