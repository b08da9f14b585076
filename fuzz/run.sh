#!/usr/bin/env bash
# Builds the load fuzzers and runs each for SECONDS.
#
# Usage: fuzz/run.sh SECONDS [FORMAT...]
#   FORMAT is a fuzzer's extension: bmp xpm png ppm ico icns cur jpg tif gif (all
#   when none is named). The corpus grows in fuzz/corpus/FORMAT, anything found goes
#   to fuzz/out/FORMAT/, the log to fuzz/out/FORMAT.log.
# Environment:
#   FUZZ_PARALLEL=N  run N fuzzers at once (default 1)
#   FUZZ_NICE=N      run them at nice level N (default 0)
#   FUZZ_GO_ON=1     after a crash, leak, timeout or OOM, start again until SECONDS
#                    are used, collecting each one in fuzz/out/FORMAT/
set -euo pipefail

all_formats=(bmp xpm png ppm ico icns cur jpg tif gif)
if [[ $# -lt 1 || ! "$1" =~ ^[0-9]+$ ]]; then
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
seconds="$1"
shift
formats=("$@")
[[ ${#formats[@]} -gt 0 ]] || formats=("${all_formats[@]}")
for fmt in "${formats[@]}"; do
    [[ " ${all_formats[*]} " == *" $fmt "* ]] || { echo "unknown format: $fmt" >&2; exit 2; }
done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
fuzz="$root/fuzz"

# libFuzzer comes with clang's runtime libraries. Run as root, like the other scripts.
if ! command -v clang++-14 >/dev/null || ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y clang-14 libclang-rt-14-dev </dev/null
fi

# Configured on every run, so that changed options reach an existing build folder.
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DEDITOR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)"

seeds="$build/seeds"
rm -rf "$seeds"
"$build/fuzz/make_seeds" "$seeds"

# Leaks count (libFuzzer checks after any input that leaves memory allocated),
# undefined behaviour stops the run like a crash, and Qt stays off any display. No
# leak check at exit: after long runs LSan's tracer has crashed there (signal 11),
# which libFuzzer then saves as a "crash" with an empty input.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:leak_check_at_exit=0:allocator_may_return_null=0:handle_abort=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1"
export LSAN_OPTIONS="suppressions=$fuzz/lsan.supp:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen

run_one() {
    local fmt="$1" log="$fuzz/out/$fmt.log"
    mkdir -p "$fuzz/corpus/$fmt" "$fuzz/out/$fmt"
    : >"$log"
    local deadline=$((SECONDS + seconds)) left start status
    # A finding ends a libFuzzer run; with FUZZ_GO_ON=1 the next run picks up the grown
    # corpus, until the time is used. Each run's full report stays in the log.
    while left=$((deadline - SECONDS)); [[ $left -gt 0 ]]; do
        echo "=== run for at most ${left}s" >>"$log"
        start=$SECONDS
        status=0
        # The first folder takes new inputs; the seeds are only read. stderr is closed
        # for libpng's and libtiff's complaints; libFuzzer, the sanitizers and the
        # harness report through their own copies of it.
        nice -n "${FUZZ_NICE:-0}" "$build/fuzz/fuzz_$fmt" \
            -max_total_time="$left" -rss_limit_mb=1024 -malloc_limit_mb=256 -timeout=3 \
            -max_len=1048576 -len_control=100 -print_final_stats=1 -close_fd_mask=2 \
            -artifact_prefix="$fuzz/out/$fmt/" \
            "$fuzz/corpus/$fmt" "$seeds/$fmt" >>"$log" 2>&1 || status=$?
        echo "=== ran $((SECONDS - start))s, exit status $status" >>"$log"
        [[ $status -ne 0 && "${FUZZ_GO_ON:-0}" == 1 ]] || break
    done
}

# Executions per run: libFuzzer's final count, or the last status line when a finding
# stopped it; summed over the runs.
executions() {
    awk 'function flush() { total += stat ? stat : status; stat = 0; status = 0 }
         /^=== run/ { flush(); next }
         /^stat::number_of_executed_units:/ { stat = $2 + 0; next }
         /^#[0-9]+/ { n = substr($1, 2) + 0; if (n > status) status = n }
         END { flush(); print total }' "$1"
}

fuzzed_seconds() {
    awk '/^=== ran / { t += $3 + 0 } END { print t + 0 }' "$1"
}

parallel="${FUZZ_PARALLEL:-1}"
for fmt in "${formats[@]}"; do
    while [[ $(jobs -rp | wc -l) -ge $parallel ]]; do
        wait -n || true
    done
    echo "fuzzing $fmt for ${seconds}s"
    run_one "$fmt" &
done
wait

printf '\n%-6s %12s %8s  %s\n' format executions seconds findings
for fmt in "${formats[@]}"; do
    log="$fuzz/out/$fmt.log"
    found=$(find "$fuzz/out/$fmt" -type f | wc -l)
    printf '%-6s %12s %8s  %s\n' "$fmt" "$(executions "$log")" "$(fuzzed_seconds "$log")" \
        "$found in fuzz/out/$fmt/"
done
