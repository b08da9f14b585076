#!/usr/bin/env bash
# Runs the suites that start threads (the open, the save, the progress, the helper's
# reaper) built with ThreadSanitizer, in build-tsan/, after a plain build in build/
# (bash tools/editor.sh test makes one). The helpers come from the plain build: the
# sanitizer's runtime cannot live under their confinement, and they run in a process
# of their own anyway. Fails when a suite fails or the sanitizer reports a race.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEDITOR_TSAN=ON >/dev/null
suites=(tst_save tst_feedback tst_load tst_decoder)
cmake --build build-tsan -j"$(nproc)" --target "${suites[@]}"
for helper in project1-decoder project1-decoder-faults; do
    ln -sf "$root/build/libexec/project1/$helper" "build-tsan/libexec/project1/$helper"
done
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=0 exitcode=66"
failed=0
for suite in "${suites[@]}"; do
    if ! (cd build-tsan/tests && QT_QPA_PLATFORM=offscreen "./$suite" >"../$suite.log" 2>&1); then
        echo "$suite: failed or raced, see build-tsan/$suite.log"
        failed=1
    fi
done
exit $failed
