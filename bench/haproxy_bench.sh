#!/usr/bin/env bash
# The relay load, direct and through HAProxy in front of two relays, side by side: what HAProxy
# costs per forwarded packet. Usage: bench/haproxy_bench.sh [BUILD_DIR] [ROOMS...]
# (default build/release, 500 1000). Needs haproxy; see docs/scale-out.md for figures.
# Both paths get the same event loops in all: the direct relay runs --threads 2, the two
# relays behind HAProxy --threads 1 each (VN_BENCH_RELAY_THREADS changes the latter).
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
out_file=$(mktemp)
direct_file=$(mktemp)
summary=()
trap 'rm -f "$pids_file" "$out_file" "$direct_file"' EXIT
field() { # file, sed expression: the first match
  sed -n "$2" "$1" | head -1
}
for n in "${rooms[@]}"; do
  echo "=== $n rooms, direct to one relay ==="
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$harness" --rooms "$n" --relay-only --seconds 12 --relay-arg --threads --relay-arg 2 |
    tee "$direct_file"
  d_us=$(field "$direct_file" 's/.*server CPU [0-9.]*% of one core, \([0-9.]*\) us per packet.*/\1/p')
  d_p99=$(field "$direct_file" 's/.*receiving socket: .* p99 \([0-9.]*\) ms .*p99\.9.*/\1/p')
  d_rate=$(field "$direct_file" 's/.*forwarded \([0-9]*\) pkt\/s.*/\1/p')
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "=== $n rooms, through HAProxy to two relays (the \"server\" CPU is the stand-in script's; the processes below are HAProxy and the two relays) ==="
  export VN_BENCH_RELAY_PIDS=$pids_file
  : >"$pids_file"
  # The harness measures HAProxy's and the relays' CPU over its own measured window.
  "$harness" --rooms "$n" --relay-only --seconds 12 --relay-bin "$PWD/bench/haproxy_front.sh" \
    --cpu-pids "$pids_file" | tee "$out_file" || true
  p99=$(field "$out_file" 's/.*receiving socket: .* p99 \([0-9.]*\) ms .*p99\.9.*/\1/p')
  rate=$(field "$out_file" 's/.*forwarded \([0-9]*\) pkt\/s.*/\1/p')
  mapfile -t per < <(sed -n 's/.*process [0-9]*: CPU [0-9.]*% of one core, \([0-9.]*\) us per packet.*/\1/p' "$out_file")
  if [ ${#per[@]} -ne 3 ]; then
    echo "no CPU figures for HAProxy and the two relays" >&2
    continue
  fi
  summary+=("$(awk -v n="$n" -v d_rate="${d_rate:-0}" -v d_us="${d_us:-0}" -v d_p99="${d_p99:-?}" \
    -v rate="${rate:-0}" -v h="${per[0]}" -v r="$(awk -v a="${per[1]}" -v b="${per[2]}" 'BEGIN{print a + b}')" \
    -v p99="${p99:-?}" 'BEGIN {
      printf "%6d | %9d | %9.2f | %6s | %9d | %7.2f | %9.2f | %6s | %8.2f\n", n, d_rate, d_us, d_p99, rate, h, r, p99, h + r - d_us
    }')")
done
echo
echo "CPU per forwarded packet, direct to one relay and through HAProxy to two (us; p99 in ms):"
printf '%6s | %9s | %9s | %6s | %9s | %7s | %9s | %6s | %8s\n' rooms "direct/s" relay p99 "via/s" HAProxy relays p99 extra
printf '%s\n' "${summary[@]}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
