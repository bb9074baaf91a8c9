#!/usr/bin/env bash
# Fresh machine to running system: installs the packages, builds everything
# into build/, then runs the program in the demo world (scripts/demo.sh).
# Without a display (no DISPLAY, or CI set) the demo runs its check under
# Xvfb instead and ends.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
echo "Built into build/bin (the engine libraries are in build/bin/lib)."
if [ -z "${DISPLAY:-}" ] || [ -n "${CI:-}" ]; then
  exec bash scripts/demo.sh --check
fi
exec bash scripts/demo.sh
