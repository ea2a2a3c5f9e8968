#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# As root it runs apt-get; otherwise it prints the exact command to run.
set -eu
pkgs=(
  build-essential cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev libbenchmark-dev python3 zlib1g-dev libssl-dev openssl
  # the XML parser of the NZB reader
  libexpat1-dev
  # a TLS front for the real upstream in the encrypted-connection tests
  stunnel4
  # independent implementations the codec tests compare against
  sharutils uudeview python3-sabyenc
  # a real newsreader for the black-box tests
  tin tmux
  # reference implementations the benchmarks compare against
  libsqlite3-dev libsqlite3-0 libisal-dev
  # the yEnc test server the download-queue benchmark fetches from
  nzbget
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Run as root:"
  echo "  apt-get update && apt-get install -y ${missing[*]}"
  exit 1
fi
