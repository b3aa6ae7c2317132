#!/usr/bin/env bash
# Builds everything and runs every test: natively, natively under
# AddressSanitizer + UndefinedBehaviorSanitizer, and cross-built for armhf
# under qemu-arm. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

jobs=$(nproc)
build=${BUILD_DIR:-$root/build}

configure_and_test() {
  local name=$1; shift
  echo "=== $name: configure and build"
  cmake -S "$root" -B "$build/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$build/$name" -j"$jobs"
  echo "=== $name: test"
  ctest --test-dir "$build/$name" --output-on-failure -j"$jobs" --timeout 600
}

configure_and_test native
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  configure_and_test sanitize -DFENTRA_SANITIZE=ON -DFENTRA_BENCH=OFF

configure_and_test armhf -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake"
echo "=== armhf: binaries are 32-bit Arm"
checked=0
for bin in "$build"/armhf/tests/*_test "$build"/armhf/libfentra_m4.so; do
  [ -f "$bin" ] || continue
  desc=$(file -b "$bin")
  case "$desc" in
    *"ELF 32-bit LSB"*"ARM"*) checked=$((checked + 1)) ;;
    *) echo "not an ARM 32-bit ELF: $bin: $desc" >&2; exit 1 ;;
  esac
done
[ "$checked" -gt 1 ] || { echo "no armhf binaries found" >&2; exit 1; }
echo "armhf: $checked binaries are ELF 32-bit ARM"
echo "=== all tests passed"
