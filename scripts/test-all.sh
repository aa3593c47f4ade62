#!/usr/bin/env bash
# Builds and runs every test of every preset: natively (with GCC and with clang), under
# AddressSanitizer with UndefinedBehaviorSanitizer, under ThreadSanitizer, and the Windows builds
# (msvcrt and Universal CRT) under Wine; then a short run of every fuzz target (FUZZ_SECONDS
# each, 30 by default). Ends with one summary:
# the tests passed per preset, whether the sanitizer runs were clean, and the fuzz executions.
#
# A sanitized preset's test presets send every process's reports (test programs, the tool the
# scripts run, the peers the shared-bus tests start) to build/<preset>/sanitizer/. Any file
# there after the run is a report, whether or not a test noticed it: the preset's line says
# SANITIZER REPORTS, the summary shows the first one, and the run fails.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 1
source scripts/wine-env.sh

cores=$(nproc)
wine_jobs=$(( cores > 2 ? cores / 2 : 1 ))
presets=(native native-asan native-tsan native-clang win64 win64-ucrt)
summary=()
first_reports=()  # "preset<TAB>file" of the first report of each preset that has any
status=0
total_passed=0
total_failed=0
wine_up=0
trap 'wine_stop' EXIT

# Presets whose programs are Windows programs, run under Wine.
uses_wine() {
  case "$1" in
    win64*) return 0 ;;
    *) return 1 ;;
  esac
}

# The report files of a preset, oldest first (the first report is the one that matters most;
# later ones are often its consequences).
sanitizer_reports() {
  local dir="build/$1/sanitizer"
  [ -d "$dir" ] || return 0
  find "$dir" -type f -size +0 -printf '%T@ %p\n' | sort -n | cut -d' ' -f2-
}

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
  if uses_wine "$preset"; then
    jobs=$wine_jobs
    if [ "$wine_up" -eq 0 ]; then
      if ! wine_start; then
        summary+=("$preset: WINE DID NOT START")
        total_failed=$(( total_failed + 1 ))
        status=1
        continue
      fi
      wine_up=1
    fi
  fi

  # A build configured with sanitizers has build/<preset>/sanitizer/ (made by CMake); empty it,
  # so that only this run's reports count.
  sanitized=0
  if [ -d "build/$preset/sanitizer" ]; then
    sanitized=1
    find "build/$preset/sanitizer" -mindepth 1 -delete
  fi

  echo "=== $preset: test"
  log="build/$preset/ctest.log"
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  # A fresh wineserver for each Windows preset: a Wine process killed in a socket poll can leave
  # that poll's sockets open inside the server, which then spins on them and slows every later
  # Wine process (a killed canhub serve's once took a round from 50 s to 255 s).
  if uses_wine "$preset"; then
    wine_stop
    wine_up=0
  fi
  line=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)

  if [ "$sanitized" -eq 1 ]; then
    mapfile -t reports < <(sanitizer_reports "$preset")
    # A process that writes its report to stderr anyway (its own options, or a runtime that
    # ignores log_path) still counts.
    in_log=0
    grep -qE '^(==[0-9]+==ERROR|WARNING: ThreadSanitizer|SUMMARY: (Address|Thread|UndefinedBehavior|Leak)Sanitizer)|runtime error:' "$log" && in_log=1
    if [ "${#reports[@]}" -gt 0 ] || [ "$in_log" -eq 1 ]; then
      line="$line; SANITIZER REPORTS: ${#reports[@]} in build/$preset/sanitizer/"
      [ "$in_log" -eq 0 ] || line="$line, and in $log"
      [ "${#reports[@]}" -eq 0 ] || first_reports+=("$preset"$'\t'"${reports[0]}")
      status=1
      total_failed=$(( total_failed + 1 ))
    elif [ "$rc" -eq 0 ]; then
      line="$line; sanitizer clean"
    else
      line="$line; no sanitizer report"
    fi
  fi

  summary+=("$preset: ${line:-no result}")
  if [[ "$line" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$(( total_failed + BASH_REMATCH[1] ))
    total_passed=$(( total_passed + BASH_REMATCH[2] - BASH_REMATCH[1] ))
  else
    total_failed=$(( total_failed + 1 ))
  fi
  [ "$rc" -eq 0 ] || status=1
done
wine_stop

echo "=== fuzz"
fuzz_log=build/fuzz-all.log
# fuzz-all.sh ends with a summary of its own; its lines go into the one summary below.
bash scripts/fuzz-all.sh "${FUZZ_SECONDS:-30}" 2>&1 | tee "$fuzz_log" | sed '/^=== summary$/,$d'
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
for entry in "${first_reports[@]}"; do
  preset=${entry%%$'\t'*}
  file=${entry#*$'\t'}
  echo "--- $preset: the first sanitizer report, $file"
  head -n 200 "$file"
  lines=$(wc -l <"$file")
  [ "$lines" -le 200 ] || echo "--- ($(( lines - 200 )) more lines in $file)"
done
echo "total: $total_passed passed, $total_failed failed"
exit $status
