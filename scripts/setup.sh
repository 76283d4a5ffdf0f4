#!/usr/bin/env bash
# Installs the Debian packages the build, tests and tools need, and any more
# named as arguments (scripts/bench-proxy.sh adds its own). Idempotent and
# quiet when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  g++-12 clang-14 libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev
  # Tests and benchmarks only: OpenSSL's libcrypto as the reference for the
  # digest and cipher code (the module never links it).
  libssl-dev
  # The openssl command line makes the TLS test origins' certificates.
  openssl
  # The engines behind the proxy read their configuration with toml++.
  libtomlplusplus-dev
  # kxproxy: Boost.Beast and Asio (header-only); curl for its end-to-end tests.
  libboost-dev curl
  # The origin of its virus end-to-end tests.
  python3
  # The proxy's virus engine.
  libclamav-dev
  # The eCAP adapter, and squid for its end-to-end tests.
  libecap3-dev squid
  # The browser test of the proxy's alert page; certutil for the browser's
  # certificate store in the HTTPS interception test.
  chromium libnss3-tools
  # The Windows DLLs: MinGW-w64 with the posix thread model, and Wine to run the tests.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  # zlib for the Windows DLLs, linked in statically.
  libz-mingw-w64-dev
  wine wine64
  # The ICAP service runs inside c-icap.
  c-icap libicapapi-dev
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
