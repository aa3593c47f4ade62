#!/usr/bin/env bash
# Builds and runs every test of every preset: natively, under AddressSanitizer with
# UndefinedBehaviorSanitizer, under ThreadSanitizer, and the Windows build under Wine; then a
# short run of every fuzz target (FUZZ_SECONDS each, 30 by default). Ends with one summary:
# the tests passed per preset, whether the sanitizer runs were clean, and the fuzz executions.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 1
source scripts/wine-env.sh

cores=$(nproc)
wine_jobs=$(( cores > 2 ? cores / 2 : 1 ))
presets=(native native-asan native-tsan native-clang win64 win64-ucrt)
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
  if [[ "$preset" == win64* ]]; then
    wine_start
    jobs=$wine_jobs
  fi
  echo "=== $preset: test"
  log="build/$preset/ctest.log"
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  [[ "$preset" == win64* ]] && wine_stop
  line=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  case "$preset" in
    native-asan|native-tsan)
      # A sanitizer report fails its test (halt_on_error), so a clean run is one with no failure.
      if grep -qE '^(==[0-9]+==ERROR|WARNING: ThreadSanitizer|SUMMARY: (Address|Thread|UndefinedBehavior)Sanitizer)|runtime error:' "$log"; then
        line="$line; SANITIZER REPORTS"
      elif [ "$rc" -eq 0 ]; then
        line="$line; sanitizer clean"
      else
        line="$line; no sanitizer report"
      fi ;;
  esac
  summary+=("$preset: ${line:-no result}")
  if [[ "$line" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$(( total_failed + BASH_REMATCH[1] ))
    total_passed=$(( total_passed + BASH_REMATCH[2] - BASH_REMATCH[1] ))
  else
    total_failed=$(( total_failed + 1 ))
  fi
  [ "$rc" -eq 0 ] || status=1
done

echo "=== fuzz"
fuzz_log=build/fuzz-all.log
bash scripts/fuzz-all.sh "${FUZZ_SECONDS:-30}" 2>&1 | tee "$fuzz_log"
fuzz_rc=${PIPESTATUS[0]}
fuzz_lines=$(grep -E '^fuzz [a-z_]+: ' "$fuzz_log")
[ -n "$fuzz_lines" ] || fuzz_lines="fuzz: no result"
while IFS= read -r l; do summary+=("$l"); done <<<"$fuzz_lines"
if [ "$fuzz_rc" -ne 0 ]; then
  status=1
  total_failed=$(( total_failed + 1 ))
fi

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "total: $total_passed passed, $total_failed failed"
exit $status
