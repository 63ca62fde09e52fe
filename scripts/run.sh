#!/usr/bin/env bash
# Installs what is missing, builds the release build, starts a local relay on
# port 7400 and then the program, already pointed at it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target velmora-relay velmora-nuvessa

relay=build/release/relay/velmora-relay
app=build/release/app/velmora-nuvessa

"$relay" --port 7400 &
relay_pid=$!
trap 'kill $relay_pid 2>/dev/null || true' EXIT

if [ -x "$app" ]; then
  "$app"
else
  echo "The console is not built yet; the relay runs on port 7400 (Ctrl+C stops it)."
  wait $relay_pid
fi
