#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan (build/fuzz) and runs each for
# SECONDS (default 30) from the committed seeds. A crash stops the script with a non-zero
# status; libFuzzer's closing line of each run ("Done N runs in S second(s)") stays in the
# output. Usage: scripts/fuzz.sh [SECONDS] [TARGET...]; FUZZ_TIMEOUT (s, default 30) is the
# time one input may take before it counts as a hang.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] &&
  targets=(protocol_fuzz pcm_codec_fuzz stream_head_fuzz relay_http_fuzz relay_frame_fuzz proxy_header_fuzz)

CLANG=${CLANG:-clang-14}
CLANGXX=${CLANGXX:-clang++-14}
command -v "$CLANGXX" >/dev/null || { echo "fuzz: $CLANGXX not found (apt-get install clang-14 libclang-rt-14-dev)" >&2; exit 1; }

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
CC=$CLANG CXX=$CLANGXX cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVN_FUZZ=ON -DVN_BUILD_TESTS=OFF -DVN_BUILD_BENCH=OFF -DVN_BUILD_CONSOLE=OFF \
  -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build build/fuzz --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for t in "${targets[@]}"; do
  seeds=tests/fuzz/corpus/$t
  work=build/fuzz/corpus/$t
  mkdir -p "$work" build/fuzz/crashes
  # Inputs long enough to reach each reader's limits: the 8 KiB heads, a 64 KiB frame.
  case $t in
    protocol_fuzz) max_len=70000 ;;
    stream_head_fuzz | relay_http_fuzz) max_len=20000 ;;
    relay_frame_fuzz) max_len=150000 ;;
    proxy_header_fuzz) max_len=2048 ;;
    *) max_len=8192 ;;
  esac
  echo "=== $t: ${seconds} s, inputs up to $max_len bytes ==="
  # New inputs go to the work folder; the committed seeds are only read.
  set +e
  build/fuzz/tests/fuzz/$t -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-30}" -rss_limit_mb=2048 -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix=build/fuzz/crashes/$t- "$work" "$seeds" 2>&1 |
    awk '/^###### Recommended dictionary/ {skip = 1} !skip && !/^#[0-9]+.*(NEW|REDUCE|pulse)/ {print} /^###### End of recommended dictionary/ {skip = 0}'
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $t failed (status $status); the input is in build/fuzz/crashes/" >&2
    exit 1
  fi
done
echo "fuzz: all targets ran without a crash"
