#!/usr/bin/env bash
# The main job: the gateway polling its built-in simulated sensor.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --native-only
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native -j"$(nproc)"
if [ ! -x build/native/gateway/fentra-gateway ]; then
  echo "run-demo: the gateway is not built yet; built: build/native/libfentra_m4.so" >&2
  exit 1
fi
exec build/native/gateway/fentra-gateway --simulate "$@"
