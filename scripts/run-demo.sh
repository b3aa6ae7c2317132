#!/usr/bin/env bash
# The main job: the gateway polling its built-in simulated sensor.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --native-only
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native -j"$(nproc)"
gateway=build/native/gateway/app/fentra-gateway
if [ ! -x "$gateway" ]; then
  echo "run-demo: $gateway was not built" >&2
  exit 1
fi
# Events go to standard error (or --events FILE), the plug-in's lines to
# standard output; Ctrl-C stops it cleanly. Extra arguments are passed on,
# e.g. --rounds 20 or --events events.jsonl.
exec "$gateway" --simulate "$@"
