#!/usr/bin/env bash
# The program's main job on a fresh machine: build it and show that it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target tarmesh-create-remote >/dev/null
build/tarmesh-create-remote -version
