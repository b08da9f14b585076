#!/usr/bin/env bash
# Builds and runs the benchmarks on the offscreen platform; prints figures and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q 'install ok installed' ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libbenchmark-dev </dev/null; }
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DEDITOR_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target bench_startup bench_startup_bare bench_files bench_codecs \
    bench_window_startup bench_open bench_save bench_window_save bench_window_open bench_hostile project1-decoder
export QT_QPA_PLATFORM=offscreen
./build-bench/bench/bench_startup
./build-bench/bench/bench_files
./build-bench/bench/bench_codecs
# Big pictures through the window and the load and save paths, against Qt's.
./build-bench/bench/bench_window_startup
./build-bench/bench/bench_open
./build-bench/bench/bench_save
./build-bench/bench/bench_window_save
./build-bench/bench/bench_window_open
./build-bench/bench/bench_hostile
# The PNG readers against libspng, where libspng-dev is installed.
if pkg-config --exists spng; then
    cmake --build build-bench -j"$(nproc)" --target bench_pngread
    ./build-bench/bench/bench_pngread
fi
