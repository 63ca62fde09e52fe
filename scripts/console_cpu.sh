#!/usr/bin/env bash
# Builds and runs the console CPU probe (scripts/console_cpu_probe.cpp) against an already
# built tree: one linked window with both meters running, measured over 10 s, then again
# over 10 s with the link plot shown.
# Usage: BUILD_DIR=build/release bash scripts/console_cpu.sh   (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="$(cd "${BUILD_DIR:-build/release}" && pwd)"
cmake --build "$build" --target vn_console velmora-relay

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(console_cpu_probe CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_BUILD_TYPE Release)
find_package(Qt6 REQUIRED COMPONENTS Widgets)
find_package(PkgConfig REQUIRED)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
add_executable(console_cpu_probe $root/scripts/console_cpu_probe.cpp)
target_include_directories(console_cpu_probe PRIVATE $root $root/tests $root/tests/console)
target_compile_definitions(console_cpu_probe PRIVATE VN_RELAY_BIN="$build/relay/velmora-relay")
target_link_libraries(console_cpu_probe PRIVATE
  $build/console/libvn_console.a $build/tests/support/libvn_test_support.a $build/stream/libvn_stream.a
  $build/link/libvn_link.a
  $build/link/libvn_link_core.a Qt6::Widgets PkgConfig::PORTAUDIO PkgConfig::OPUS PkgConfig::SNDFILE speexdsp z mp3lame ssl crypto
  pthread)
CMAKE
cmake -S "$work" -B "$work/build" -G Ninja >/dev/null
cmake --build "$work/build"
probe="$work/build/console_cpu_probe"
if [ "${QT_QPA_PLATFORM:-offscreen}" = xcb ] && [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x800x24" "$probe"
else
  QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$probe"
fi
