#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each one for a while on a copy of its seed corpus. Ends with one line per target;
# the exit status is non-zero when any target crashed, and the crashing input is kept.
set -uo pipefail

usage() {
  cat <<'EOF'
usage: scripts/fuzz-all.sh [SECONDS]

Builds the fuzz preset and runs every fuzz target for SECONDS seconds each (default: the
FUZZ_SECONDS environment variable, else 30). Each target works on build/fuzz/corpus-run/<target>,
which starts as a copy of fuzz/corpus/<target> and keeps what earlier runs found; the committed
seeds are never written. A crashing, leaking or hanging input is saved in
build/fuzz/crashes/<target>/ and the log in build/fuzz/logs/<target>.log.

Prints one line per target, "fuzz <target>: <N> executions, <C> crashes", and exits 1 when any
target crashed, 2 when the build failed.
EOF
}

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
esac
seconds="${1:-${FUZZ_SECONDS:-30}}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz-all.sh: the run time must be a whole number of seconds above 0, not '$seconds'" >&2
  usage >&2
  exit 2
fi

cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 2

targets=(port_text baud_text message_convert call_sequence tool_text log_stats socketcand_text bus_protocol)
build=build/fuzz
mkdir -p "$build"
echo "=== fuzz: configure and build"
if ! cmake --preset fuzz >"$build/build.log" 2>&1 || ! cmake --build --preset fuzz >>"$build/build.log" 2>&1; then
  cat "$build/build.log"
  echo "fuzz: BUILD FAILED"
  exit 2
fi

# The virtual adapter stays inside this process: a bus shared with other processes would bring
# frames the fuzz targets' models know nothing about.
export CANHUB_VIRTUAL_BUS=private
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

summary=()
status=0
mkdir -p "$build/logs"
for target in "${targets[@]}"; do
  run_corpus="$build/corpus-run/$target"
  crashes="$build/crashes/$target"
  log="$build/logs/$target.log"
  mkdir -p "$run_corpus" "$crashes"
  cp -p fuzz/corpus/"$target"/* "$run_corpus"/
  before=$(find "$crashes" -type f | wc -l)

  echo "=== fuzz $target: $seconds s"
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$run_corpus" >"$log" 2>&1
  rc=$?

  # libFuzzer ends a clean run with "Done N runs in S second(s)"; a run that stops early has
  # its last count in the final "#N ..." status line or in the final statistics.
  runs=$(sed -n 's/^Done \([0-9][0-9]*\) runs.*/\1/p' "$log" | tail -n 1)
  [ -n "$runs" ] || runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)
  [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9][0-9]*\)[[:space:]].*/\1/p' "$log" | tail -n 1)
  [ -n "$runs" ] || runs=0
  found=$(( $(find "$crashes" -type f | wc -l) - before ))
  if [ "$rc" -ne 0 ] && [ "$found" -eq 0 ]; then
    found=1  # it failed without saving an input, e.g. the runner itself broke
  fi
  if [ "$found" -gt 0 ]; then
    status=1
    echo "--- $target failed (exit $rc); the end of $log:"
    tail -n 40 "$log"
    echo "--- inputs kept in $crashes/"
  fi
  noun=crashes
  [ "$found" -eq 1 ] && noun=crash
  summary+=("fuzz $target: $runs executions, $found $noun")
done

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
