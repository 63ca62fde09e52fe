#!/usr/bin/env bash
# Builds the two Debian packages (velmora-nuvessa, velmora-relay) from a release build into
# build/package/. Prints the paths of the .deb files.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
out=build/package
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVN_BUILD_TESTS=OFF -DVN_BUILD_BENCH=OFF >/dev/null
cmake --build "$out"
(cd "$out" && rm -f ./*.deb && cpack -G DEB >/dev/null)
ls -1 "$PWD/$out"/*.deb
