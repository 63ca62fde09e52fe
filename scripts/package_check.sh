#!/usr/bin/env bash
# Builds both Debian packages, installs them on this machine, checks the installed programs
# (the relay's version, a link of two window-less ends through the installed relay on the
# devices of a JACK dummy server) and removes the packages again, checking nothing is left.
# Needs root (apt-get). Used by the test script.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t debs < <(bash scripts/package.sh | grep '\.deb$')
[ ${#debs[@]} -eq 2 ] || { echo "expected two packages, got: ${debs[*]}" >&2; exit 1; }

work=$(mktemp -d)
relay_pid=""
end_pids=()
cleanup() {
  for p in "${end_pids[@]}" $relay_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq velmora-nuvessa velmora-relay >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "--- installing ${debs[*]##*/}"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null

version=$(/usr/bin/velmora-relay --version)
expected="velmora-relay $(sed -n 's/^project(VelmoraNuvessa VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ "$version" = "$expected" ] || { echo "velmora-relay --version said '$version', not '$expected'" >&2; exit 1; }
echo "$version"
/usr/bin/velmora-nuvessa --version
for f in /lib/systemd/system/velmora-relay.service /etc/velmora-relay.conf \
         /usr/share/man/man1/velmora-relay.1.gz /usr/share/applications/velmora-nuvessa.desktop; do
  [ -e "$f" ] || [ -e "/usr$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done

echo "--- linking two window-less ends through the installed relay"
source scripts/jack.sh
vn_start_jack
/usr/bin/velmora-relay --port 0 --http-port 0 2>"$work/relay.log" &
relay_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*listening on [^ ]*:\([0-9][0-9]*\).*/\1/p' "$work/relay.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the installed relay did not listen:" >&2; cat "$work/relay.log" >&2; exit 1; }

for role in studio remoto; do
  env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/velmora-nuvessa --no-window \
    --relay "127.0.0.1:$port" --room PKG1 --role $role --report-every 1 \
    >"$work/$role.log" 2>"$work/$role.err" &
  end_pids+=($!)
done
# Linked and each buffer holding the other end's audio, within 30 s.
ok=""
for _ in $(seq 1 300); do
  if grep -q "link: peer connected" "$work/studio.log" && grep -q "link: peer connected" "$work/remoto.log" &&
     grep -Eq "buffer [1-9][0-9]* frames" "$work/studio.log" && grep -Eq "buffer [1-9][0-9]* frames" "$work/remoto.log"; then
    ok=1
    break
  fi
  sleep 0.1
done
if [ -z "$ok" ]; then
  echo "the two ends did not link:" >&2
  tail -n 20 "$work"/*.log "$work"/*.err >&2
  exit 1
fi
kill -TERM "${end_pids[@]}"
for p in "${end_pids[@]}"; do wait "$p"; done
end_pids=()
grep -q "BYE" "$work/relay.log" || { echo "no BYE reached the relay" >&2; cat "$work/relay.log" >&2; exit 1; }
kill -TERM $relay_pid
wait $relay_pid
relay_pid=""
vn_stop_jack
grep -h "link: peer connected\|buffer" "$work/studio.log" | head -3

echo "--- removing"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq velmora-nuvessa velmora-relay >/dev/null
for p in velmora-nuvessa velmora-relay; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed"; then
    echo "$p is still installed" >&2; exit 1
  fi
done
for f in /usr/bin/velmora-relay /usr/bin/velmora-nuvessa /etc/velmora-relay.conf \
         /usr/lib/systemd/system/velmora-relay.service; do
  [ ! -e "$f" ] || { echo "left behind after purge: $f" >&2; exit 1; }
done
echo "Packages built, installed, linked and removed cleanly."
