#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need, if missing.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev libgl-dev
  portaudio19-dev libopus-dev zlib1g-dev libmp3lame-dev libasio-dev
  libogg-dev libspeexdsp-dev libssl-dev libsndfile1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev chromium
  libutfcpp-dev libboost-dev jackd2 ffmpeg curl xvfb xauth haproxy nodejs
  fonts-dejavu-core fonts-noto-color-emoji
)

# The namespace path of the impairment test and harness: ip and tc for the namespaces and
# their queues, nft for the losses.
PKGS+=(iproute2 nftables)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js from elsewhere (nodesource) carries its own npm and conflicts with Debian's.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  # jackd2 asks about realtime priority; take the default without a prompt.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections || true
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The tests start HAProxy with configurations of their own: the service the package has just
  # installed must not hold ports here. One that was there before is left alone.
  if [[ " ${missing[*]} " == *" haproxy "* ]] && [ -x /etc/init.d/haproxy ]; then
    $SUDO /etc/init.d/haproxy stop >/dev/null 2>&1 || true
    $SUDO update-rc.d haproxy disable >/dev/null 2>&1 || true
  fi
fi
