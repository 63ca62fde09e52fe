#!/usr/bin/env bash
# Renders the main window, idle and linked with moving levels, in Italian and English, the
# on-air area, chat and Mode B in use, the help window in both languages and the linked window
# right after a language switch, to docs/screenshots/. Uses the offscreen platform, so it
# needs no display. BUILD_DIR picks an already configured build tree (default: the debug preset).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build/debug}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  bash scripts/deps.sh
  cmake --preset debug >/dev/null
  build=build/debug
fi
cmake --build "$build" --target main_window_render_qttest help_window_qttest language_switch_qttest \
  velmora-relay

out="$PWD/docs/screenshots"
mkdir -p "$out"
QT_QPA_PLATFORM=offscreen VN_SCREENSHOT_DIR="$out" "$build/tests/main_window_render_qttest"
QT_QPA_PLATFORM=offscreen VN_SCREENSHOT_DIR="$out" "$build/tests/help_window_qttest" screenshots
QT_QPA_PLATFORM=offscreen VN_SCREENSHOT_DIR="$out" "$build/tests/language_switch_qttest" screenshots
ls -1 "$out"/*.png
