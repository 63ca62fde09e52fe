#!/usr/bin/env bash
# The relay load, direct and through HAProxy in front of two relays, side by side: what HAProxy
# costs per forwarded packet. Usage: bench/haproxy_bench.sh [BUILD_DIR] [ROOMS...]
# (default build/release, 500 1000). Needs haproxy; see docs/scale-out.md for figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
shift || true
rooms=("$@")
[ ${#rooms[@]} -eq 0 ] && rooms=(500 1000)
harness=$build/bench/relay_load_harness
relay=$build/relay/velmora-relay
[ -x "$harness" ] && [ -x "$relay" ] || {
  echo "build $harness and $relay first (cmake --build $build --target relay_load_harness velmora-relay)" >&2
  exit 1
}
command -v haproxy >/dev/null || { echo "haproxy is not installed (scripts/deps.sh)" >&2; exit 1; }
export VN_BENCH_RELAY_BIN=$relay
pids_file=$(mktemp)
trap 'rm -f "$pids_file"' EXIT
cpu_of() { # pid: utime + stime in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0
}
for n in "${rooms[@]}"; do
  echo "=== $n rooms, direct to one relay ==="
  "$harness" --rooms "$n" --relay-only
  echo "=== $n rooms, through HAProxy to two relays (the \"relay\" below is HAProxy) ==="
  export VN_BENCH_RELAY_PIDS=$pids_file
  : >"$pids_file"
  "$harness" --rooms "$n" --relay-only --relay-bin "$PWD/bench/haproxy_front.sh" &
  h=$!
  # The relays' CPU over the whole run (connecting included), for comparison.
  for _ in $(seq 1 100); do [ -s "$pids_file" ] && break; sleep 0.1; done
  read -r -a rp <"$pids_file" || rp=()
  before=0
  for p in "${rp[@]}"; do before=$((before + $(cpu_of "$p"))); done
  start=$(date +%s.%N)
  sleep 11.5
  after=0
  for p in "${rp[@]}"; do after=$((after + $(cpu_of "$p"))); done
  end=$(date +%s.%N)
  wait "$h" || true
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v s="$start" -v e="$end" -v n="$n" \
    'BEGIN { printf "two relays behind HAProxy: %.1f %% of a core together over %.1f s, %.2f us per packet (of %d packets/s)\n", 100 * t / hz / (e - s), e - s, 1e6 * t / hz / ((e - s) * n * 100), n * 100 }'
done
