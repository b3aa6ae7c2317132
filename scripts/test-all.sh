#!/usr/bin/env bash
# Runs clang-tidy and cppcheck, then builds everything and runs every test:
# natively, natively under AddressSanitizer + UndefinedBehaviorSanitizer, the
# fuzz harnesses for a bounded time, and cross-built for armhf under qemu-arm.
# Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

jobs=$(nproc)

# Each stage's heading says how long the run has taken so far.
stage() { printf '=== %s (at %dm%02ds)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }
build=${BUILD_DIR:-$root/build}

# clang-tidy and cppcheck first: a finding fails the run before the builds.
stage "static analysis"
LINT_BUILD_DIR="$build/lint" LINT_JOBS="$jobs" bash scripts/static-analysis.sh

configure_and_test() {
  local name=$1; shift
  stage "$name: configure and build"
  cmake -S "$root" -B "$build/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  # BUILD_TARGET narrows what is built to what the selected suites need.
  cmake --build "$build/$name" -j"$jobs" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
  stage "$name: test"
  # CTEST_SELECT narrows a stage to some suites (e.g. "-L gateway").
  ctest --test-dir "$build/$name" --output-on-failure -j"$jobs" --timeout 600 ${CTEST_SELECT:-}
}

# The native and armhf trees are also packaged at the end: prefix /usr.
configure_and_test native -DCMAKE_INSTALL_PREFIX=/usr

# Every *_bench program once with a minimal time: a broken benchmark fails
# the run; no speed is asserted.
stage "benchmarks: quick run"
scripts/bench --quick --prebuilt "$build/native" >/dev/null
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  configure_and_test sanitize -DFENTRA_SANITIZE=ON -DFENTRA_BENCH=OFF

# libFuzzer harnesses under AddressSanitizer + UndefinedBehaviorSanitizer,
# built once with clang; each runs a bounded time (about a minute in all).
stage "fuzz: each harness over its seeds and fresh inputs"
bash scripts/fuzz --seconds "${FUZZ_SECONDS:-10}"

# The gateway's threads (port workers, simulated sensors, several devices and
# ports in one process) under ThreadSanitizer: any race report fails the run.
TSAN_OPTIONS=halt_on_error=1:abort_on_error=1 CTEST_SELECT="-L gateway" BUILD_TARGET=gateway_tests \
  configure_and_test tsan -DFENTRA_TSAN=ON -DFENTRA_BENCH=OFF

configure_and_test armhf -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake" -DCMAKE_INSTALL_PREFIX=/usr
stage "armhf: binaries are 32-bit Arm"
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

stage "armhf: the cross-built gateway runs the simulated demo under qemu-arm"
demo_dir="$build/armhf/demo"
rm -rf "$demo_dir" && mkdir -p "$demo_dir"
gateway_bin="$build/armhf/gateway/app/fentra-gateway"
case "$(file -b "$gateway_bin")" in
  *"ELF 32-bit LSB"*"ARM"*) ;;
  *) echo "not an ARM 32-bit ELF: $gateway_bin" >&2; exit 1 ;;
esac
timeout 120 qemu-arm "$gateway_bin" --simulate --rounds 3 \
  --events "$demo_dir/events.jsonl" >"$demo_dir/out.txt"
rounds=$(grep -c '"event":"values"' "$demo_dir/events.jsonl" || true)
[ "$rounds" -eq 3 ] || { echo "armhf demo: $rounds rounds of values, expected 3" >&2; exit 1; }
grep -q '"event":"stop"' "$demo_dir/events.jsonl" || { echo "armhf demo: no stop event" >&2; exit 1; }
grep -qx 'InitSetting 42 b_mode_:5' "$demo_dir/out.txt" || { echo "armhf demo: the plug-in was not configured" >&2; exit 1; }
! grep -q '^{' "$demo_dir/out.txt" || { echo "armhf demo: events on standard output" >&2; exit 1; }
echo "armhf demo: $rounds rounds of values"
# Debian packages of both trees: contents, lintian, the unit, and the
# extracted gateways running simulated rounds (armhf under qemu-arm).
stage "packages"
bash scripts/test-packages.sh "$build/native" "$build/armhf"
stage "all tests passed"
