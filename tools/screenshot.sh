#!/usr/bin/env bash
# Regenerates docs/screenshot.png from the real main window on Qt's offscreen platform.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target screenshot
QT_QPA_PLATFORM=offscreen ./build/bin/screenshot docs/screenshot.png
echo "wrote docs/screenshot.png"
