#!/usr/bin/env bash
# The main job: builds everything for Windows and runs the demonstration host under Wine, on
# the virtual adapter. It ends by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/wine-env.sh
cmake --preset win64 >/dev/null
cmake --build --preset win64
wine_start
trap wine_stop EXIT
build/win64/wine-run.sh build/win64/bin/canhub-demo.exe
