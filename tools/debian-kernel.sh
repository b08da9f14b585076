#!/usr/bin/env bash
# Runs the suites that lean on the kernel (memory files and their seals, mremap,
# pidfds, close_range, namespaces, seccomp, process_vm_readv, huge pages) on Debian 12's
# own kernel: the kernel package from Debian's archive, booted under qemu with software
# emulation, an initramfs holding the built tests, the helpers, their libraries, Qt's
# plugins and the tests' data at the build's own paths. Fails when a suite fails there;
# a machine where qemu cannot start says so and skips.
#
# Usage: tools/debian-kernel.sh [BUILD_DIR [SUITE...]]   (as root; installs what is missing)
#   SUITE: a test or benchmark of the build, with its arguments in the same word
#   ("tst_decoder budget"); DEBIAN_KERNEL_DATA: more folders to take along.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$source_dir/build}")
shift || true
suites=("$@")
((${#suites[@]})) || suites=(tst_decoder tst_load tst_save tst_hostile)
cache=$build/debian-kernel
# Generous: the four suites take some minutes under emulation, more on a busy host.
timeout_seconds=${DEBIAN_KERNEL_TIMEOUT:-2400}
memory=${DEBIAN_KERNEL_MEMORY:-5G}

source "$source_dir/tools/install-missing.sh"

# The versioned kernel package that linux-image-amd64 stands for, unpacked in the cache.
fetch_kernel() {
    local package
    package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ {print $2; exit}')
    if [[ -z $package ]]; then
        apt-get update -qq
        package=$(apt-cache depends linux-image-amd64 | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ {print $2; exit}')
    fi
    [[ -n $package ]] || { echo "debian kernel: linux-image-amd64 depends on no kernel package" >&2; exit 1; }
    mkdir -p "$cache"
    if [[ ! -d $cache/$package ]]; then
        rm -f "$cache"/"$package"_*.deb
        (cd "$cache" && apt-get download -qq "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
        local deb
        deb=$(echo "$cache"/"$package"_*.deb)
        [[ -f $deb ]] || { echo "debian kernel: apt-get download $package failed" >&2; exit 1; }
        dpkg-deb -x "$deb" "$cache/$package.tmp"
        mv "$cache/$package.tmp" "$cache/$package"
        rm -f "$deb"
    fi
    kernel=$(echo "$cache/$package"/boot/vmlinuz-*)
    [[ -f $kernel ]] || { echo "debian kernel: no vmlinuz in $package" >&2; exit 1; }
    kernel_package=$package
}

# Copies a file to the same path under the root, links followed.
place() { # root, path...
    local root=$1 path
    shift
    for path in "$@"; do
        [[ -e $root$path ]] && continue
        mkdir -p "$root$(dirname "$path")"
        cp -L "$path" "$root$path"
    done
}

# Each binary with every library it loads (ldd), the loader included.
place_with_libraries() { # root, binary...
    local root=$1 libraries
    shift
    place "$root" "$@"
    libraries=$(ldd "$@" 2>/dev/null | awk '/=> \// {print $3} /^\t\/lib/ {print $1}' | sort -u)
    # shellcheck disable=SC2086
    place "$root" $libraries
}

# The program of a suite: a test, or a benchmark.
program_of() { # name
    if [[ -x $build/tests/$1 ]]; then echo "$build/tests/$1"; else echo "$build/bench/$1"; fi
}

run_lines() {
    local suite words
    for suite in "${suites[@]}"; do
        read -ra words <<<"$suite"
        echo "run ${words[0]} $(program_of "${words[0]}") ${words[*]:1}"
    done
}

write_init() { # root
    cat >"$1/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/shm /dev/pts /tmp /root
mount -t tmpfs tmpfs /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
export HOME=/root XDG_RUNTIME_DIR=/tmp QT_QPA_PLATFORM=offscreen LANG=C.UTF-8
echo "kernel \$(uname -r), \$(nproc) cores, huge pages: \$(cat /sys/kernel/mm/transparent_hugepage/enabled)"
status=0
run() { # name, program and arguments
    name=\$1
    shift
    start=\$(date +%s)
    "\$@" >/tmp/\$name.log 2>&1
    code=\$?
    [ \$code = 0 ] || status=1
    grep -E -A2 '^(FAIL!|XPASS)' /tmp/\$name.log | grep -v '^--'
    grep '^RESULT' /tmp/\$name.log
    echo "SUITE \$name exit=\$code seconds=\$((\$(date +%s) - start)) \$(grep '^Totals:' /tmp/\$name.log)"
}
$(run_lines)
echo "DEBIAN-KERNEL-DONE status=\$status"
sync
poweroff -f
EOF
    chmod +x "$1/init"
}

# The initramfs: busybox, the suites, the helpers, their libraries, Qt's plugins and
# fonts, and the data the suites read, at their own paths.
build_initramfs() {
    local root=$cache/root binaries=() suite
    rm -rf "$root"
    mkdir -p "$root"/{usr/bin,usr/lib,usr/lib64,proc,sys,dev,tmp,etc}
    # Merged as Debian 12's own: /bin, /lib and /lib64 lead into /usr.
    ln -s usr/bin "$root/bin"
    ln -s usr/lib "$root/lib"
    ln -s usr/lib64 "$root/lib64"
    cp /bin/busybox "$root/usr/bin/busybox"
    for suite in "${suites[@]}"; do binaries+=("$(program_of "${suite%% *}")"); done
    binaries+=("$build"/libexec/project1/*)
    local qt_plugins
    qt_plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)
    binaries+=("$qt_plugins"/platforms/libqoffscreen.so "$qt_plugins"/imageformats/*.so)
    place_with_libraries "$root" "${binaries[@]}"
    cp -rL /etc/fonts "$root/etc/"
    mkdir -p "$root/usr/share"
    cp -rL /usr/share/fonts "$root/usr/share/"
    mkdir -p "$root$source_dir/fuzz"
    cp -r "$source_dir/fuzz/findings" "$root$source_dir/fuzz/"
    local data
    for data in ${DEBIAN_KERNEL_DATA:-}; do
        mkdir -p "$root$(dirname "$data")"
        cp -r "$data" "$root$data"
    done
    echo "root:x:0:0:root:/root:/bin/sh" >"$root/etc/passwd"
    write_init "$root"
    (cd "$root" && find . | cpio -o -H newc --quiet) >"$cache/initramfs.cpio"
}

# Boots the kernel with the initramfs; its console goes to the log.
boot() { # log
    local accel=tcg
    [[ -w /dev/kvm ]] && accel=kvm:tcg
    timeout "$timeout_seconds" qemu-system-x86_64 -machine q35,accel=$accel -cpu max -smp 2 -m "$memory" \
        -kernel "$kernel" -initrd "$cache/initramfs.cpio" -append "console=ttyS0 quiet panic=-1 rdinit=/init" \
        -display none -serial stdio -monitor none -no-reboot </dev/null | tee "$1" | grep --line-buffered -E '^(kernel |SUITE |FAIL!|   Loc:|DEBIAN-KERNEL-DONE)' || true
}

# Whether qemu starts here at all: a machine without it (or without room for it) skips.
qemu_starts() {
    timeout 60 qemu-system-x86_64 -machine q35,accel=tcg -m 64M -display none -monitor none -serial none \
        -no-reboot -S -daemonize -pidfile "$cache/probe.pid" >/dev/null 2>&1 || return 1
    kill "$(cat "$cache/probe.pid")" 2>/dev/null || true
    rm -f "$cache/probe.pid"
}

install_missing qemu-system-x86 busybox-static cpio
mkdir -p "$cache"
if ! qemu_starts; then
    echo "debian kernel: qemu-system-x86_64 cannot start on this machine; the suites on Debian 12's kernel are skipped"
    exit 0
fi
fetch_kernel
build_initramfs
echo "debian kernel: $kernel_package under qemu ($(du -h "$cache/initramfs.cpio" | cut -f1) initramfs): ${suites[*]}"
started=$(date +%s)
boot "$cache/console.log"
result=$(grep -a -o 'DEBIAN-KERNEL-DONE status=[0-9]*' "$cache/console.log" | tail -n1 || true)
echo "debian kernel: $(($(date +%s) - started)) s, console in $cache/console.log"
case $result in
"DEBIAN-KERNEL-DONE status=0") ;;
"") echo "debian kernel: FAILED: the run did not finish (timeout or kernel panic)" >&2; exit 1 ;;
*) echo "debian kernel: FAILED: a suite failed on $kernel_package" >&2; exit 1 ;;
esac
