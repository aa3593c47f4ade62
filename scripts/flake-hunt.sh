#!/usr/bin/env bash
# Hunts tests that fail now and then: builds the presets as scripts/test-all.sh does, then runs
# every preset's tests ROUNDS times in a row, optionally with a busy loop on every core beside
# them (--load) and on a few cores only (--cores, through taskset). Every failure is printed with
# its output as it happens; the last line sums up. Not run by CI: a round of every preset takes
# a quarter of an hour or more.
#
#   scripts/flake-hunt.sh [--rounds N] [--load] [--cores N|LIST] [--presets "P ..."] [--jobs J]
#
#   --rounds N     rounds of every preset (default 1)
#   --load         a busy loop on every core the tests may use, for the whole hunt
#   --cores N      the tests (and the busy loops) on N cores only: the first N this script may
#                  use; or a taskset list such as 13,14 or 10-14
#   --presets ""   the presets to run (default: native native-asan native-tsan native-clang
#                  win64 win64-ucrt)
#   --jobs J       ctest's parallel jobs (default: the cores up to 6, halved under Wine)
#   --tests REGEX  only the tests whose names match (ctest -R)
#   --no-build     run what is built already
#
# Exit status 0 when every run passed, 1 when any failed, 2 for bad arguments. The logs stay
# in build/flake-hunt/ (round-R-PRESET.log).
set -uo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'
}

rounds=1
load=0
cores=""
presets=(native native-asan native-tsan native-clang win64 win64-ucrt)
jobs=""
tests=""
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="${2:-}"; shift 2 ;;
    --load) load=1; shift ;;
    --cores) cores="${2:-}"; shift 2 ;;
    --presets) read -r -a presets <<<"${2:-}"; shift 2 ;;
    --jobs) jobs="${2:-}"; shift 2 ;;
    --tests) tests="${2:-}"; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "flake-hunt: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "flake-hunt: --rounds takes a count from 1, not '$rounds'" >&2; exit 2; }
[ -z "$jobs" ] || [[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "flake-hunt: --jobs takes a count from 1, not '$jobs'" >&2; exit 2; }
[ "${#presets[@]}" -gt 0 ] || { echo "flake-hunt: --presets names no preset" >&2; exit 2; }

# The cores this script may use, as a list of numbers.
expand_list() {
  local part out=()
  IFS=, read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ "$part" =~ ^([0-9]+)-([0-9]+)$ ]]; then
      out+=($(seq "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"))
    elif [[ "$part" =~ ^[0-9]+$ ]]; then
      out+=("$part")
    else
      return 1
    fi
  done
  echo "${out[@]}"
}
allowed=($(expand_list "$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)"))
chosen=("${allowed[@]}")
if [ -n "$cores" ]; then
  command -v taskset >/dev/null || { echo "flake-hunt: --cores needs taskset (util-linux)" >&2; exit 2; }
  if [[ "$cores" =~ ^[1-9][0-9]*$ ]] && [ "$cores" -le "${#allowed[@]}" ]; then
    chosen=("${allowed[@]:0:$cores}")
  elif list=$(expand_list "$cores") && [ -n "$list" ]; then
    chosen=($list)
  else
    echo "flake-hunt: --cores takes a count or a taskset list, not '$cores'" >&2
    exit 2
  fi
fi
core_list=$(IFS=,; echo "${chosen[*]}")
# Other work shares the machine: builds and the default test jobs use at most 6 at a time.
default_jobs=$(( ${#chosen[@]} < 6 ? ${#chosen[@]} : 6 ))
pin=()
[ -z "$cores" ] || pin=(taskset -c "$core_list")

source scripts/wine-env.sh
logs=build/flake-hunt
mkdir -p "$logs"
loops=()
stop_everything() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null; done
  wine_stop
}
trap stop_everything EXIT
trap 'exit 130' INT TERM

uses_wine() {
  case "$1" in
    win64*) return 0 ;;
    *) return 1 ;;
  esac
}

if [ "$build" -eq 1 ]; then
  for preset in "${presets[@]}"; do
    echo "=== $preset: configure and build"
    if ! cmake --preset "$preset" >"$logs/$preset-build.log" 2>&1 ||
       ! "${pin[@]}" cmake --build --preset "$preset" -j "$default_jobs" >>"$logs/$preset-build.log" 2>&1; then
      tail -n 40 "$logs/$preset-build.log"
      echo "flake-hunt: $preset did not build; nothing hunted"
      exit 1
    fi
  done
fi
if [ "$load" -eq 1 ]; then
  for core in "${chosen[@]}"; do
    taskset -c "$core" bash -c 'while :; do :; done' &
    loops+=("$!")
  done
fi
settings="${#chosen[@]} cores ($core_list)$([ "$load" -eq 1 ] && echo ", a busy loop on each")"
echo "=== flake-hunt: $rounds round(s) of ${presets[*]} on $settings"

# The output of one failed test in a ctest log: from its result line to the next test's.
failure_output() {
  awk -v name="$2" '
    index($0, " - " name " (") { next }
    $0 ~ "Test +#[0-9]+: " && index($0, name " ") { on = 1; print; next }
    on && ($0 ~ /^ *Start +[0-9]+: / || $0 ~ /^ *[0-9]+\/[0-9]+ Test +#/ || $0 ~ /^[0-9]+% tests passed/) { on = 0 }
    on { print }' "$1"
}

declare -A seen=()  # "preset test" -> failures
passed=0
failed=0
for round in $(seq "$rounds"); do
  for preset in "${presets[@]}"; do
    j=${jobs:-$default_jobs}
    if [ -z "$jobs" ] && uses_wine "$preset"; then j=$(( j > 2 ? j / 2 : 1 )); fi
    # A fresh wineserver for each Windows run (see scripts/test-all.sh), so that one run's leaked
    # sockets do not slow the next.
    if uses_wine "$preset"; then
      wine_stop
      wine_start || { echo "flake-hunt: Wine did not start"; exit 1; }
    fi
    [ -d "build/$preset/sanitizer" ] && find "build/$preset/sanitizer" -mindepth 1 -delete
    log="$logs/round-$round-$preset.log"
    filter=()
    [ -z "$tests" ] || filter=(-R "$tests")
    "${pin[@]}" ctest --preset "$preset" -j "$j" --output-on-failure "${filter[@]}" >"$log" 2>&1
    line=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
    if [[ "$line" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
      passed=$(( passed + BASH_REMATCH[2] - BASH_REMATCH[1] ))
    else
      echo "--- round $round, $preset: no result line; the log's end:"
      tail -n 30 "$log"
      seen["$preset (no result)"]=$(( ${seen["$preset (no result)"]:-0} + 1 ))
      failed=$(( failed + 1 ))
    fi
    while IFS= read -r test; do
      [ -n "$test" ] || continue
      failed=$(( failed + 1 ))
      seen["$preset $test"]=$(( ${seen["$preset $test"]:-0} + 1 ))
      echo "--- round $round, $preset: $test FAILED"
      failure_output "$log" "$test"
    done < <(sed -n '/^The following tests FAILED:/,/^Errors while running/p' "$log" |
             sed -n 's/^[[:space:]]*[0-9]* - \(.*\) ([A-Za-z ]*)$/\1/p')
    # A sanitizer report fails the run even where no test noticed it, as in test-all.sh.
    if [ -d "build/$preset/sanitizer" ] && [ -n "$(find "build/$preset/sanitizer" -type f -size +0)" ]; then
      failed=$(( failed + 1 ))
      seen["$preset (sanitizer report)"]=$(( ${seen["$preset (sanitizer report)"]:-0} + 1 ))
      report=$(find "build/$preset/sanitizer" -type f -size +0 | head -n 1)
      mkdir -p "$logs/reports-$round-$preset"
      cp build/"$preset"/sanitizer/* "$logs/reports-$round-$preset/" 2>/dev/null
      echo "--- round $round, $preset: sanitizer report $report"
      head -n 60 "$report"
    fi
    echo "round $round, $preset: ${line:-no result}"
  done
done

summary="flake-hunt: $rounds round(s) on $settings: $passed test runs passed, $failed failed"
if [ "${#seen[@]}" -gt 0 ]; then
  list=""
  for key in "${!seen[@]}"; do list+="${list:+; }$key x${seen[$key]}"; done
  summary+=" ($list)"
fi
echo "$summary"
[ "$failed" -eq 0 ]
