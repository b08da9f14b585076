#!/usr/bin/env bash
# The editor side by side with mtPaint, each driven through its own Open dialog on a
# private virtual display with real (XTest) input. Per picture: the median wait from the
# Return that accepts the file name to the picture's first pixels on screen, and the
# median peak memory of the program's process tree (see find_cgroups). Then the time to
# save the large JPEG's picture as PNG. The programs take turns run by run, each run a
# fresh process. A measuring tool only: it installs mtPaint and what it needs when they
# are missing; nothing else depends on them.
#
# Usage: [RUNS=7] [PICTURES="small.png ..."] [SAVE=no] bench/sidebyside.sh [BUILD_DIR]
#   (default build-bench, project1 built; all pictures and the save by default).
#   FIRSTPIXELS_POLL_MS=N looks at the screen every N ms (2 by default).
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
editor=$(realpath "${1:-$source_dir/build-bench}")/bin/project1
runs=${RUNS:-7}
[[ -x $editor ]] || { echo "no editor at $editor" >&2; exit 1; }
scratch=$(mktemp -d)
pics=$scratch/pictures # also mtPaint's home, where its file dialog opens
mkdir "$pics"
run_cgroup='' program='' xvfb=''
finish() {
    local pid
    for pid in $program $xvfb; do kill "$pid" 2>/dev/null || true; done
    wait
    [[ ! -d $run_cgroup ]] || rmdir "$run_cgroup"
    rm -rf "$scratch"
}
trap finish EXIT
fail() {
    echo "sidebyside: $*" >&2
    [[ -z $xvfb ]] || kill -0 "$xvfb" 2>/dev/null || echo "sidebyside: Xvfb ended: $(tail -5 "$scratch/xvfb.log")" >&2
    exit 1
}

install_missing() {
    local package missing=()
    for package in mtpaint libxtst-dev libxext-dev xvfb xdotool imagemagick gcc; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
    done
    ((${#missing[@]} == 0)) && return
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" </dev/null >/dev/null
}

# Camera-like: smooth light and colour under grain, desaturated so that nothing in it
# passes for the marker, which is two magenta squares: at the top-left corner, which the
# editor shows first, and at the centre, where mtPaint starts.
marked_picture() { # width height square output
    local w=$1 h=$2 s=$3
    convert -size $((w / 4))x$((h / 4)) -seed 7 plasma:fractal -resize "${w}x$h!" -modulate 100,40 \
        -attenuate 0.25 +noise Gaussian -fill magenta -draw "rectangle 0,0 $((s - 1)),$((s - 1))" \
        -draw "rectangle $(((w - s) / 2)),$(((h - s) / 2)) $(((w + s) / 2 - 1)),$(((h + s) / 2 - 1))" \
        -depth 8 "$4"
}

make_pictures() {
    marked_picture 6000 4000 400 "$scratch/camera.ppm"
    convert "$scratch/camera.ppm" -quality 90 "$pics/camera.jpg"
    convert "$scratch/camera.ppm" "$pics/camera.png"
    convert "$scratch/camera.ppm" -type TrueColor "BMP3:$pics/camera.bmp"
    convert "$scratch/camera.ppm" -compress none "$pics/camera.tif"
    rm "$scratch/camera.ppm"
    marked_picture 400 400 100 "$pics/small.png"
}

start_display() {
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
    xvfb=$!
    for _ in $(seq 100); do [[ -s $scratch/display ]] && break; sleep 0.1; done
    [[ -s $scratch/display ]] || fail "Xvfb did not start: $(cat "$scratch/xvfb.log")"
    DISPLAY=:$(cat "$scratch/display")
    export DISPLAY
    unset QT_QPA_PLATFORM WAYLAND_DISPLAY XDG_SESSION_TYPE
}

source "$source_dir/tools/xwindows.sh"

# Each run's process tree gets a memory cgroup of its own, for its peak: cgroup v2 at
# the root when that is writable, else v1 beneath the one this script runs in. Without
# either, firstpixels' sum of each process's VmHWM stands in; it counts the editor's
# helper at its own peak though the helper gives its memory back while the editor
# copies, and misses memory files that no process maps.
find_cgroups() {
    local v1
    v1=$(awk -F: '$2 == "memory" { print $3 }' /proc/self/cgroup)
    if grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null &&
        echo +memory 2>/dev/null >/sys/fs/cgroup/cgroup.subtree_control; then
        run_cgroup=/sys/fs/cgroup/sidebyside-$$ peak_file=memory.peak
    elif [[ -n $v1 && -w /sys/fs/cgroup/memory$v1/cgroup.procs ]]; then
        run_cgroup=/sys/fs/cgroup/memory$v1/sidebyside-$$ peak_file=memory.max_usage_in_bytes
    fi
    echo "peak memory: ${peak_file:-the sum of VmHWM over the process tree}${run_cgroup:+ of a cgroup per run}"
}

# Starts a program, in the run's cgroup; its window fills the screen (there is no
# window manager).
launch() { # title pattern, command...
    local title=$1
    shift
    [[ -z $run_cgroup ]] || mkdir "$run_cgroup"
    (
        [[ -z $run_cgroup ]] || echo "$BASHPID" >"$run_cgroup/cgroup.procs"
        exec "$@"
    ) >>"$scratch/programs.log" 2>&1 &
    program=$!
    window=$(wait_for_window "$title" 30) || fail "no window from $*: $(tail -5 "$scratch/programs.log")"
    xdotool windowmove "$window" 0 0 windowsize "$window" 1280 1024
}

# Файл, then its item'th entry; the file name typed into the dialog, the Return left.
ours_dialog() { # item (1 open, 2 save), title, file name
    type_into_file_dialog "$@"
    # Tab closes the completer's list, which would take the first Return for itself,
    # and leaves the Return to the dialog's default button.
    xdotool key Tab
    sleep 0.3
}

# With no window manager keys go to the window under the pointer.
mtpaint_dialog() { # title, xdotool commands that open it
    local title=$1 attempt
    shift
    for attempt in 1 2 3; do
        xdotool mousemove 640 512 key Escape "$@"
        dialog=$(wait_for_window "^$title\$" 10) && return
        ((attempt < 3)) || fail "no \"$title\" dialog in mtPaint"
    done
}

# mtPaint's name entry, near the dialog's foot, takes a name in the folder shown, not a path.
mtpaint_type_name() { # file name
    local X Y WIDTH HEIGHT
    eval "$(xdotool getwindowgeometry --shell "$dialog")"
    xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT - 55)) click 1 key ctrl+a
    xdotool type --delay 30 "$1"
    sleep 0.3
}

open_in_ours() { # file name
    launch '^Графический редактор$' env -C "$pics" "$editor"
    ours_dialog 1 'Open existing file' "$1"
}

open_in_mtpaint() { # file name
    launch '^mtPaint' env HOME="$pics" mtpaint
    mtpaint_dialog 'Load Image File' key ctrl+o
    mtpaint_type_name "$1"
}

# Save as PNG from a picture already shown: the dialog left with the name typed.
save_in_ours() {
    ours_dialog 2 'Save file as' saved.png
}

save_in_mtpaint() {
    mtpaint_dialog 'Save Image File' mousemove 20 12 click 1 sleep 0.7 mousemove 63 111 click 1 # File, Save As
    # The format list, which starts at the JPEG the picture came from: PNG is 3 down.
    local X Y WIDTH HEIGHT
    eval "$(xdotool getwindowgeometry --shell "$dialog")"
    xdotool mousemove $((X + 123)) $((Y + HEIGHT - 92)) click 1
    sleep 0.5
    xdotool key Down Down Down Return
    sleep 0.5
    mtpaint_type_name saved.png
}

stop_program() {
    kill "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
    [[ -z $run_cgroup ]] || rmdir "$run_cgroup"
    sleep 0.3
}

# One run: "<ms> <peak KiB>" appended to the record of program and picture.
measure() { # ours|mtpaint, picture
    local attempt ms peak
    for attempt in 1 2 3; do
        "open_in_$1" "$2"
        if read -r ms peak < <("$scratch/firstpixels" "$program"); then
            [[ -z $run_cgroup ]] || peak=$(($(cat "$run_cgroup/$peak_file") / 1024))
            echo "$ms $peak" >>"$scratch/$1.$2"
            stop_program
            return
        fi
        stop_program
    done
    fail "$1 did not show $2"
}

measure_save() { # ours|mtpaint
    local attempt
    for attempt in 1 2 3; do
        rm -f "$pics/saved.png"
        "open_in_$1" camera.jpg
        if "$scratch/firstpixels" "$program" >/dev/null; then
            "save_in_$1"
            if "$scratch/firstpixels" "$program" --file "$pics/saved.png" >>"$scratch/$1.save"; then
                echo $(($(stat -c %s "$pics/saved.png") / 1024)) >>"$scratch/$1.png-kib"
                stop_program
                return
            fi
        fi
        stop_program
    done
    fail "$1 did not save the PNG"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() { cut -d' ' -f"$2" "$1" | median; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

report() { # picture
    local ours_ms mt_ms
    ours_ms=$(column_median "$scratch/ours.$1" 1) mt_ms=$(column_median "$scratch/mtpaint.$1" 1)
    echo "RESULT picture=$1 ours_ms=$ours_ms mtpaint_ms=$mt_ms ratio=$(ratio "$ours_ms" "$mt_ms")" \
        "ours_peak_mib=$(mib "$(column_median "$scratch/ours.$1" 2)")" \
        "mtpaint_peak_mib=$(mib "$(column_median "$scratch/mtpaint.$1" 2)") runs=$runs"
}

report_save() {
    local ours_ms mt_ms
    ours_ms=$(column_median "$scratch/ours.save" 1) mt_ms=$(column_median "$scratch/mtpaint.save" 1)
    echo "RESULT save=camera.jpg-as-png ours_ms=$ours_ms mtpaint_ms=$mt_ms ratio=$(ratio "$ours_ms" "$mt_ms")" \
        "ours_png_mib=$(mib "$(median <"$scratch/ours.png-kib")")" \
        "mtpaint_png_mib=$(mib "$(median <"$scratch/mtpaint.png-kib")") runs=$runs"
}

install_missing
gcc -O2 -o "$scratch/firstpixels" "$source_dir/bench/firstpixels.c" -lX11 -lXext -lXtst
make_pictures
start_display
find_cgroups
for picture in ${PICTURES:-camera.jpg camera.png camera.bmp camera.tif small.png}; do
    for ((run = 0; run < runs; run++)); do
        measure ours "$picture"
        measure mtpaint "$picture"
    done
    report "$picture"
done
[[ ${SAVE:-yes} == no ]] && exit 0
for ((run = 0; run < runs; run++)); do
    measure_save ours
    measure_save mtpaint
done
report_save
