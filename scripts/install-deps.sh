#!/usr/bin/env bash
# Installs every build and test dependency of the decoder from Debian
# packages. Quick when everything is already there. Run as root (or with
# sudo available).
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config python3
  libfmt-dev libboost-dev libsodium-dev libcrypto++-dev portaudio19-dev
  libfftw3-dev libsndfile1
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  jackd2 libjack-jackd2-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable real-time priority; answer once, no prompt.
echo "jackd2 jackd/tweak_rt_limits boolean false" | "${sudo_cmd[@]}" debconf-set-selections 2>/dev/null || true
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
