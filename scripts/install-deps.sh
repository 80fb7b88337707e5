#!/usr/bin/env bash
# Installs every package the build, the server and the tests need on Debian 12.
# Safe to run again: apt and npm skip what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache lld
  clang-19 libclang-rt-19-dev lld-19
  libboost1.81-all-dev libssl-dev
  libnghttp2-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev
  libpq-dev postgresql-15 postgresql-client-15
  librabbitmq-dev rabbitmq-server
  libcurl4-openssl-dev
  libprotobuf-dev libprotoc-dev protobuf-compiler
  libargon2-dev libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
  libicu-dev libidn2-dev libyaml-cpp-dev libinih-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ngtcp2-server ngtcp2-client nghttp2-client wrk nginx time valgrind
  chromium
  python3-jwt python3-cryptography python3-pika
  openssl curl jq netcat-openbsd procps
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  # The broker's package would start a system-wide node; ours runs from scripts/services.sh.
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
  rm -f /usr/sbin/policy-rc.d
fi

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  apt-get install -y -q --no-install-recommends nodejs npm
fi
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
echo "dependencies installed"
