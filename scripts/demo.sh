#!/usr/bin/env bash
# The main job: builds everything for Windows and demonstrates canhub under Wine on the
# virtual adapter. First one host process with two ports (loopback between them, a frame from
# the bus, an injected bus-off and its recovery); then three processes on one virtual bus (a
# dump on ports 0 and 1 sees what a send and a generator in other processes write). It ends by
# itself within about 10 seconds once built (the first run also prepares the Wine prefix,
# build/wineprefix unless WINEPREFIX names another).
set -euo pipefail
# set -e ends the script at the first failing command; say which, rather than stop silently.
demo_script="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
trap 'rc=$?; echo "demo: failed (exit status $rc) at line $LINENO: $(sed -n "${LINENO}p" "$demo_script")" >&2' ERR
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/wine-env.sh
cmake --preset win64 >/dev/null
cmake --build --preset win64
work=$(mktemp -d)
trap 'wine_stop; rm -rf "$work"' EXIT
wine_start
run=build/win64/wine-run.sh
canhub=build/win64/bin/canhub.exe

echo
echo "== one process, ports 0 and 1 (canhub-demo)"
"$run" build/win64/bin/canhub-demo.exe

echo
echo "== three processes on one virtual bus"
# A bus of this run's own, so that nothing else on the machine joins in.
export CANHUB_VIRTUAL_BUS="demo-$$"
frames=8  # 3 sent and 5 generated, each seen on both ports
"$run" "$canhub" dump --count $((2 * frames)) --timeout 8 0 1 >"$work/dump.out" 2>"$work/dump.err" &
dump=$!
for _ in $(seq 100); do
  grep -q listening "$work/dump.err" 2>/dev/null && break
  sleep 0.1
done
cat "$work/dump.err"
echo "\$ canhub send 2 123#11223344 7FF#R 1ABC#0102"
"$run" "$canhub" send 2 123#11223344 7FF#R 1ABC#0102
echo "\$ canhub gen 3 --count 5 --rate 20 --id 2A5 --length 2"
"$run" "$canhub" gen 3 --count 5 --rate 20 --id 2A5 --length 2
wait "$dump" || true
echo "what the dump process on ports 0 and 1 received:"
cat "$work/dump.out"
got=$(grep -c port "$work/dump.out" || true)
if [ "$got" -ne $((2 * frames)) ]; then
  echo "demo: the dump saw $got of $((2 * frames)) frames" >&2
  exit 1
fi
echo "demo: done"
