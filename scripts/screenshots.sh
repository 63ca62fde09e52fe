#!/usr/bin/env bash
# Renders the main window, idle and linked with moving levels, in Italian and English, to
# docs/screenshots/main_window_<lang>_<idle|linked>.png, and the help window in both languages to
# docs/screenshots/help_window_<lang>.png. Uses the offscreen platform, so it
# needs no display. BUILD_DIR picks an already configured build tree (default: the debug preset).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build/debug}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  bash scripts/deps.sh
  cmake --preset debug >/dev/null
  build=build/debug
fi
cmake --build "$build" --target main_window_render_qttest help_window_qttest velmora-relay

out="$PWD/docs/screenshots"
mkdir -p "$out"
QT_QPA_PLATFORM=offscreen VN_SCREENSHOT_DIR="$out" "$build/tests/main_window_render_qttest"
QT_QPA_PLATFORM=offscreen VN_SCREENSHOT_DIR="$out" "$build/tests/help_window_qttest" screenshots
ls -1 "$out"/main_window_*.png "$out"/help_window_*.png
