#!/usr/bin/env bash
# Stands in for the relay program in relay_load_harness (--relay-bin bench/haproxy_front.sh):
# starts two relays behind HAProxy, from the shipped configuration, and once HAProxy listens
# says "listening on" with its port, as the relay would. The harness's own relay options are
# ignored, and the CPU it reports for its "relay" is this script's: bench/haproxy_bench.sh
# measures HAProxy's and the relays'. VN_BENCH_RELAY_BIN: the relay program;
# VN_BENCH_RELAY_PIDS: a file that gets "HAPROXY_PID RELAY_PID RELAY_PID";
# VN_BENCH_RELAY_THREADS: event loops per relay (1).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
relay_bin=${VN_BENCH_RELAY_BIN:?set VN_BENCH_RELAY_BIN to the relay program}
dir=$(mktemp -d /tmp/vn-haproxy-bench-XXXXXX)
head -c 32 /dev/urandom >"$dir/key"

# Every load-generator end comes from 127.0.0.1: no per-address limits.
pids=()
for n in 1 2; do
  "$relay_bin" --bind 127.0.0.1 --port 0 --http-port any --tls-port 0 --https-port 0 \
    --proxy-protocol --node "relay$n" --threads "${VN_BENCH_RELAY_THREADS:-1}" --key-file "$dir/key" --max-connections 8192 \
    --max-rooms 4096 --max-per-ip 0 --max-rooms-per-ip 0 --max-guesses 0 --max-unjoined-per-ip 0 2>"$dir/relay$n.log" &
  pids+=($!)
done
port_of() { # file, prefix
  for _ in $(seq 1 100); do
    p=$(sed -n "s/.*$2[^ ]*:\([0-9]*\)$/\1/p" "$1" | head -1)
    [ -n "$p" ] && { echo "$p"; return; }
    sleep 0.1
  done
  echo "no port in $1" >&2
  exit 1
}
read -r front tls_port http_port https_port < <(python3 -c '
import socket
ss = [socket.socket() for _ in range(4)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])')
r1=$(port_of "$dir/relay1.log" "listening on ")
r1h=$(port_of "$dir/relay1.log" "listening for HTTP on ")
r2=$(port_of "$dir/relay2.log" "listening on ")
r2h=$(port_of "$dir/relay2.log" "listening for HTTP on ")
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/k.pem" -out "$dir/c.pem" -days 1 \
  -subj /CN=localhost >/dev/null 2>&1
cat "$dir/c.pem" "$dir/k.pem" >"$dir/cert.pem"
sed -e "s|@KEY_BASE64@|$(base64 -w0 "$dir/key")|" \
  -e "s|@ENDS_BIND@|127.0.0.1:$front|" -e "s|@ENDS_TLS_BIND@|127.0.0.1:$tls_port|" \
  -e "s|@HTTP_BIND@|127.0.0.1:$http_port|" -e "s|@HTTPS_BIND@|127.0.0.1:$https_port|" \
  -e "s|@CERT_PEM@|$dir/cert.pem|g" \
  -e "s|@RELAY1_HOST@|127.0.0.1|g; s|@RELAY1_PORT@|$r1|g; s|@RELAY1_HTTP_PORT@|$r1h|g" \
  -e "s|@RELAY2_HOST@|127.0.0.1|g; s|@RELAY2_PORT@|$r2|g; s|@RELAY2_HTTP_PORT@|$r2h|g" \
  -e "/@RELAY3_/d" -e "s/^    log global$//" \
  "$here/packaging/haproxy/velmora-relay.cfg" >"$dir/haproxy.cfg"

ulimit -n "$(ulimit -Hn)"
haproxy -f "$dir/haproxy.cfg" -db >"$dir/haproxy.log" 2>&1 &
hp=$!
trap 'kill $hp "${pids[@]}" 2>/dev/null; wait; rm -rf "$dir"' EXIT
trap 'exit 0' TERM INT
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$front") 2>/dev/null && break
  sleep 0.1
done
[ -n "${VN_BENCH_RELAY_PIDS:-}" ] && echo "$hp ${pids[*]}" >"$VN_BENCH_RELAY_PIDS"
echo "listening on 127.0.0.1:$front" >&2
echo "HTTP endpoint off" >&2
wait $hp
