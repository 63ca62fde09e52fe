#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: debug, ASan+UBSan, the Qt-free tests
# under TSan, then every libFuzzer target for 30 s (clang, ASan+UBSan), a build of everything
# with clang and warnings as errors, and the two Debian packages built, installed, used and
# removed. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
source scripts/jack.sh
trap vn_stop_jack EXIT
export VN_REQUIRE_JACK=1
export VN_REQUIRE_HAPROXY=1
# The browser tests' driver, pinned by tests/web/package-lock.json.
npm ci --prefix tests/web --no-audit --no-fund --loglevel=error
export VN_REQUIRE_BROWSER=1

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(debug asan tsan fuzz clang packages)

for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  case "$preset" in
    fuzz) bash scripts/fuzz.sh 30; continue ;;
    packages) bash scripts/package_check.sh; continue ;;
    clang) cmake --preset clang >/dev/null; cmake --build --preset clang; continue ;;
  esac
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  case "$preset" in
    asan) export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ;;
    tsan) export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ;;
  esac
  vn_start_jack
  ctest --preset "$preset" -j2
done
echo "All tests passed."
