#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it as a user would get it:
# lintian (no errors), the desktop entry and AppStream validators, the dependencies,
# then the program unpacked into a scratch root, started on a virtual X display and
# driven through its menus: open a PNG and a TIFF, save each as BMP, check the pixels.
#
# Usage: tools/check-package.sh BUILD_DIR     (needs lintian, Xvfb and xdotool)
set -euo pipefail
build=$(realpath "$1")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
pids=()
finish() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap finish EXIT
fail() {
    echo "package check: FAILED: $*" >&2
    exit 1
}
step() { echo "package check: $*"; }

step "building the package"
rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$build/package" >"$scratch/cpack.log" 2>&1) || fail "cpack: $(cat "$scratch/cpack.log")"
deb=$(echo "$build"/package/project1_*.deb)
[[ -f $deb ]] || fail "cpack made no package"

step "lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' ||
    [[ ${PIPESTATUS[0]} -eq 0 ]] || fail "lintian reports errors"

step "dependencies"
depends=$(dpkg-deb -f "$deb" Depends)
# From the binaries (shlibdeps) and, for TIFF and ICNS, the image-format plugins.
for needed in libqt6widgets6 libqt6gui6 libqt6core6 libc6 qt6-image-formats-plugins; do
    [[ ", $depends," =~ ,\ $needed[\ ,] ]] || fail "Depends lacks $needed: $depends"
done
apt-get --simulate install "$deb" >/dev/null 2>&1 || fail "apt cannot satisfy the dependencies: $depends"

step "unpacking into a scratch root"
root=$scratch/root
dpkg-deb -x "$deb" "$root"
entry=$(echo "$root"/usr/share/applications/*.desktop)
desktop-file-validate "$entry" || fail "desktop entry"
entry_value() { sed -n "s/^$1=//p" "$entry"; }
[[ -x $root/usr/bin/$(entry_value Exec) ]] || fail "the desktop entry starts $(entry_value Exec), which is not in /usr/bin"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml >/dev/null ||
    fail "AppStream metadata: $(appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml)"
[[ -f $root/usr/share/man/man1/project1.1.gz ]] || fail "no manual page"
if [[ -e $build/libexec/project1/project1-decoder ]]; then
    [[ -x $root/usr/libexec/project1/project1-decoder ]] || fail "the decoding helper is not in the package"
fi

step "running the unpacked program on a virtual display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $scratch/display ]] && break; sleep 0.1; done
[[ -s $scratch/display ]] || fail "Xvfb did not start: $(cat "$scratch/xvfb.log")"
export DISPLAY=:$(cat "$scratch/display")
unset QT_QPA_PLATFORM WAYLAND_DISPLAY XDG_SESSION_TYPE

work=$scratch/work
mkdir "$work"
cp "$source_dir"/tests/package/pattern.png "$source_dir"/tests/package/pattern.tif "$work"
# Started in the work folder, where its file dialogs open.
(cd "$work" && exec "$root/usr/bin/project1") >"$scratch/program.log" 2>&1 &
pids+=($!)
program=$!
source "$source_dir/tools/xwindows.sh"
window=$(wait_for_window '^Графический редактор$' 30) || fail "no window: $(cat "$scratch/program.log")"
# Docks on X11 find the window's entry by its class.
window_of_class() { xdotool search --onlyvisible --class "^$(entry_value StartupWMClass)\$" 2>/dev/null | head -1; }
for _ in $(seq 20); do [[ $(window_of_class) == "$window" ]] && break; sleep 0.1; done
[[ $(window_of_class) == "$window" ]] || fail "the window's class is not the desktop entry's StartupWMClass"

# Файл, then the item'th entry, then a file name typed into the file dialog.
choose_file() { # item (1 open, 2 save), dialog title, file name
    local title=$2 name=$3 _
    type_into_file_dialog "$@"
    # A first Return may only close the completer's list.
    for _ in $(seq 10); do
        [[ -z $(window_named "^$title\$") ]] && break
        xdotool key Return
        sleep 0.5
    done
    [[ -z $(window_named "^$title\$") ]] || fail "the \"$title\" dialog stayed open"
    sleep 0.5
    [[ -z $(window_named '^project1$') ]] || fail "an error dialog came up for $name"
}

u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
u16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
# The colour at (x, y) of an uncompressed 24-bit bottom-up BMP, as rrggbb.
bmp_pixel() { # file x y
    local file=$1 x=$2 y=$3
    local offset width height
    offset=$(u32 "$file" 10) width=$(u32 "$file" 18) height=$(u32 "$file" 22)
    local row_bytes=$(((width * 3 + 3) / 4 * 4))
    local bgr
    bgr=$(od -An -tx1 -j $((offset + (height - 1 - y) * row_bytes + x * 3)) -N3 "$file" | tr -d ' ')
    echo "${bgr:4:2}${bgr:2:2}${bgr:0:2}"
}

check_bmp() { # file
    local file=$1
    for _ in $(seq 50); do [[ -s $file ]] && break; sleep 0.1; done
    [[ -s $file ]] || fail "$file was not written"
    [[ $(head -c2 "$file") == BM ]] || fail "$file is no BMP"
    [[ "$(u32 "$file" 18)x$(u32 "$file" 22) $(u16 "$file" 28) $(u32 "$file" 30)" == "8x6 24 0" ]] ||
        fail "$file: not an 8x6 uncompressed 24-bit bitmap"
    local got expected="ff0000 00ff00 0000ff ffffff"
    got="$(bmp_pixel "$file" 1 1) $(bmp_pixel "$file" 6 1) $(bmp_pixel "$file" 1 4) $(bmp_pixel "$file" 6 4)"
    [[ $got == "$expected" ]] || fail "$file: quadrants $got, expected $expected"
}

for input in pattern.png pattern.tif; do
    output=from-${input%.*}-${input#*.}.bmp
    step "open $input, save $output"
    choose_file 1 "Open existing file" "$input"
    choose_file 2 "Save file as" "$output"
    check_bmp "$work/$output"
done
kill -0 "$program" 2>/dev/null || fail "the program ended: $(cat "$scratch/program.log")"
step "passed"
