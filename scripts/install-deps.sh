#!/usr/bin/env bash
# Installs the Debian packages this project builds and tests with, for the
# native build and for the armhf cross build (--native-only: without it;
# --demo: only what the demo builds). Safe to run again: it installs
# only what is missing. Needs root, or sudo, when something is missing.
set -euo pipefail

native_pkgs=(
  build-essential cmake pkgconf file
  libjsoncpp-dev libboost-dev libmodbus-dev libsqlite3-dev
  libcli11-dev libmosquitto-dev libsystemd-dev libssl-dev libjs-chart.js
  libgtest-dev libgmock-dev libbenchmark-dev
  # The page's browser tests: Debian's browser, driven from node (npm ci);
  # node and npm only where no node is installed (below).
  chromium
  socat mbpoll curl prometheus python3 python3-pymodbus python3-serial-asyncio
  mosquitto mosquitto-clients openssl
  clang libclang-rt-dev clang-tidy cppcheck
  dpkg-dev lintian
  # systemd-analyze (the unit's checks; no running systemd needed) and
  # strace (the gateway's system calls against the unit's filter).
  systemd strace
)
# What scripts/run-demo.sh builds and runs: the gateway, the plug-in and the
# simulator, without the test suites and the benchmarks.
demo_pkgs=(
  build-essential cmake pkgconf
  libjsoncpp-dev libboost-dev libmodbus-dev libsqlite3-dev
  libcli11-dev libmosquitto-dev libsystemd-dev libssl-dev libjs-chart.js
)
cross_pkgs=(
  g++-arm-linux-gnueabihf qemu-user
  # The target's C and C++ runtimes, for qemu-arm and dpkg-shlibdeps; the
  # cross compiler brings its own C++ headers, so no GCC release is named.
  libc6-dev:armhf libstdc++6:armhf
  libjsoncpp-dev:armhf libboost-dev:armhf libmodbus-dev:armhf libsqlite3-dev:armhf
  libmosquitto-dev:armhf libsystemd-dev:armhf libssl-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf
)

want_cross=1
want_demo=0
[ "${1:-}" = "--native-only" ] && want_cross=0
[ "${1:-}" = "--demo" ] && want_cross=0 && want_demo=1

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else echo "install-deps: need root or sudo to run: $*" >&2; return 1
  fi
}

missing() {
  local p out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || out+=("$p")
  done
  printf '%s\n' "${out[@]}"
}

pkgs=("${native_pkgs[@]}")
[ "$want_demo" -eq 1 ] && pkgs=("${demo_pkgs[@]}")
if [ "$want_cross" -eq 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    as_root dpkg --add-architecture armhf
    need_update=1
  fi
  pkgs+=("${cross_pkgs[@]}")
fi

# A node that is there already (its own package may bring npm, and then
# conflicts with Debian's) serves; otherwise Debian's node and npm.
if [ "$want_demo" -eq 0 ] && ! { command -v node && command -v npm; } >/dev/null 2>&1; then
  pkgs+=(nodejs npm)
fi

mapfile -t todo < <(missing "${pkgs[@]}" | sed '/^$/d')
if [ "${#todo[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${todo[*]}"
export DEBIAN_FRONTEND=noninteractive
as_root apt-get update -q
as_root apt-get install -y -q --no-install-recommends "${todo[@]}"
