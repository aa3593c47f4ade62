#!/usr/bin/env bash
# Builds and runs every test of every preset: natively, under AddressSanitizer with
# UndefinedBehaviorSanitizer, under ThreadSanitizer, and the Windows build under Wine.
# Ends with one summary line per preset.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 1
source scripts/wine-env.sh

cores=$(nproc)
wine_jobs=$(( cores > 2 ? cores / 2 : 1 ))
presets=(native native-asan native-tsan win64)
summary=()
status=0
total_passed=0
total_failed=0

for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  mkdir -p build
  build_log="build/$preset-build.log"
  if ! cmake --preset "$preset" >"$build_log" 2>&1 || ! cmake --build --preset "$preset" >>"$build_log" 2>&1; then
    cat "$build_log"
    summary+=("$preset: BUILD FAILED")
    total_failed=$(( total_failed + 1 ))
    status=1
    continue
  fi
  jobs=$cores
  if [ "$preset" = win64 ]; then
    wine_start
    jobs=$wine_jobs
  fi
  echo "=== $preset: test"
  log="build/$preset/ctest.log"
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  [ "$preset" = win64 ] && wine_stop
  line=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  summary+=("$preset: ${line:-no result}")
  if [[ "$line" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$(( total_failed + BASH_REMATCH[1] ))
    total_passed=$(( total_passed + BASH_REMATCH[2] - BASH_REMATCH[1] ))
  else
    total_failed=$(( total_failed + 1 ))
  fi
  [ "$rc" -eq 0 ] || status=1
done

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "total: $total_passed passed, $total_failed failed"
exit $status
