#!/usr/bin/env bash
# Runs a test on a private virtual X display, for what only a real X server shows
# (window placement by size hints). Skipped (77) where Xvfb is not installed.
#
# Usage: on_xvfb.sh TEST [ARGUMENTS...]
set -euo pipefail
command -v Xvfb >/dev/null || { echo "Xvfb not installed: skipped"; exit 77; }
folder=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$folder/display" 2>"$folder/log" &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$folder"' EXIT
for _ in $(seq 100); do [[ -s $folder/display ]] && break; sleep 0.1; done
[[ -s $folder/display ]] || { cat "$folder/log"; exit 1; }
DISPLAY=:$(cat "$folder/display") QT_QPA_PLATFORM=xcb "$@"
