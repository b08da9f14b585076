#!/usr/bin/env bash
# Installs what is missing, builds, then starts the editor (run) or runs every test (test).
# Idempotent: a second call installs nothing and rebuilds only what changed.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD

packages=(cmake make g++ pkg-config qt6-base-dev qt6-image-formats-plugins libgl-dev libseccomp-dev libdeflate-dev libisal-dev zlib1g-dev libjpeg62-turbo-dev)
# The package check (building the .deb, checking it, driving the program on a virtual display)
# and the benchmarks, which are built with the tests; qemu, busybox and cpio run the
# suites on Debian 12's own kernel.
test_packages=(dpkg-dev file lintian desktop-file-utils appstream xvfb xdotool libbenchmark-dev
    qemu-system-x86 busybox-static cpio)

source "$root/tools/install-missing.sh"

configure() { # build directory, extra CMake options...
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

build() { # build directory, extra CMake options...
    configure "$@"
    cmake --build "$1" -j"$(nproc)"
}

case "${1:-}" in
run)
    install_missing "${packages[@]}"
    configure build
    # The program alone (its helper comes with it), not the tests.
    cmake --build build -j"$(nproc)" --target project1
    # Started where the caller is, so its file dialogs open there.
    cd "$caller"
    exec "$root/build/bin/project1"
    ;;
test)
    install_missing "${packages[@]}" "${test_packages[@]}"
    # The benchmarks are built too, so that a change cannot leave them behind.
    build build -DEDITOR_BENCH=ON
    (cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)")
    # The suites that lean on the kernel once more, on the kernel Debian 12 runs.
    bash tools/debian-kernel.sh build
    # The Debian package made from that build, unpacked and driven like a user would.
    bash tools/check-package.sh build
    # The same suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
    build build-sanitize -DEDITOR_SANITIZE=ON
    (cd build-sanitize && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)")
    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
