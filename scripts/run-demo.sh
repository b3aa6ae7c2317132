#!/usr/bin/env bash
# The main job: the gateway polling its built-in simulated sensor. Builds only
# what it runs (the gateway, the plug-in, the simulator and what they link;
# no test suites, no benchmarks), in build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/demo
bash scripts/install-deps.sh --demo
mkdir -p "$build"
log=$build/build.log
echo "run-demo: building the gateway, the plug-in and the simulator (log: $log)"
# Ctrl-C while building stops the build; its noise stays in the log.
interrupted=0
trap 'interrupted=1' INT
status=0
{ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENTRA_TESTS=OFF -DFENTRA_BENCH=OFF &&
  cmake --build "$build" -j"${JOBS:-$(nproc)}" --target fentra-gateway fentra_m4 fentra-sim; } >"$log" 2>&1 ||
  status=$?
trap - INT
if [ "$interrupted" -eq 1 ]; then
  echo
  echo "run-demo: stopped" >&2
  exit 130
fi
if [ "$status" -ne 0 ]; then
  tail -n 30 "$log" >&2
  echo "run-demo: the build failed; the whole log is $log" >&2
  exit 1
fi
gateway=$build/gateway/app/fentra-gateway
# On a terminal the gateway shows a line per round; its JSON events go to
# --events FILE or, with --format json, to standard error; the plug-in's own
# lines go to build/demo/plugin-output.txt (give --plugin-output FILE for
# another file).
# Ctrl-C stops it cleanly. Extra arguments are passed on, e.g. --rounds 20.
plugin_out=()
case " $* " in *" --plugin-output"*) ;; *) plugin_out=(--plugin-output "$build/plugin-output.txt") ;; esac
echo "run-demo: the plug-in's own lines go to $build/plugin-output.txt"
exec "$gateway" --simulate "${plugin_out[@]}" "$@"
