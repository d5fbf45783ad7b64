#!/usr/bin/env bash
# Installs every build and test dependency of the decoder from Debian
# packages. Quick when everything is already there. Run as root or with
# sudo; without either it names the missing packages.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config python3
  libfmt-dev libboost-dev libsodium-dev libcrypto++-dev portaudio19-dev
  libfftw3-dev libsndfile1
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  jackd2 libjack-jackd2-dev libasound2-dev
  nodejs chromium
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
  if ! command -v sudo >/dev/null 2>&1; then
    echo "These packages are missing: ${missing[*]}" >&2
    echo "Install them as root (apt-get install ${missing[*]}), then run this again." >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# Another install may hold the package manager's lock: wait for it (up to
# 10 minutes) instead of failing at once.
apt_wait=(-o DPkg::Lock::Timeout=600)
# jackd2 asks whether to enable real-time priority; answer once, no prompt.
echo "jackd2 jackd/tweak_rt_limits boolean false" | "${sudo_cmd[@]}" debconf-set-selections 2>/dev/null || true
"${sudo_cmd[@]}" apt-get "${apt_wait[@]}" update -qq
"${sudo_cmd[@]}" apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
