#!/usr/bin/env bash
# Fresh machine to running system: installs the packages, then builds everything into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
if [ -x build/bin/quaverly ]; then
  exec build/bin/quaverly "$@"
fi
echo "Built into build/bin (the engine libraries are in build/bin/lib)."
