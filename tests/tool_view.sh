#!/usr/bin/env bash
# End-to-end checks of `canhub top` and `canhub stats` on the virtual adapter's shared bus.
#   tool_view.sh EMULATOR CANHUB
# EMULATOR is empty natively, or build/win64/wine-run.sh for the Windows build. top's output
# here is a file, so it prints its plain summary lines (the full-screen view is checked under
# tmux by tests/top_tmux.sh). Also the cost of the view: a top of one port at 1 Mbit/s with
# 0-byte frames for 10 s, measured and said, never a timed assertion. Every process runs
# under a time limit.
set -u
emulator="$1"
tool="$2"

export CANHUB_VIRTUAL_BUS="tool-view-$$-$RANDOM"
# shellcheck source=tests/tool_test_lib.sh
source "$(dirname "$0")/tool_test_lib.sh"

# --- help and refusals
run --help
cp "$work/out" "$work/help"
for sub in top stats; do
  grep -q "^  $sub " "$work/help" || fail "canhub --help does not list $sub"
  run "$sub" --help
  expect_status 0 "canhub $sub --help"
  grep -q "^Usage: canhub $sub" "$work/out" || fail "canhub $sub --help prints no usage"
  grep -q "Examples:" "$work/out" || fail "canhub $sub --help shows no examples"
done
for args in "top" "top -r 0 0" "top 0 0" "top 16" "top 0,12x:7FF" "stats" "stats a b" "stats -b 3M x.log"; do
  # shellcheck disable=SC2086
  run $args
  expect_status 2 "canhub $args"
  [ "$(wc -l <"$work/err")" -eq 1 ] || fail "canhub $args: not one line on stderr: $(cat "$work/err")"
done
run stats "$work/missing.log"
expect_status 2 "stats of a missing file"
grep -q "cannot read" "$work/err" || fail "stats of a missing file: $(cat "$work/err")"
printf 'no log here\n\n' >"$work/nolog.txt"
run stats "$work/nolog.txt"
expect_status 2 "stats of a file without log lines"
grep -q "no log line" "$work/err" || fail "stats without log lines: $(cat "$work/err")"

# Lines no log form can be: each is refused for what it is, in one line with exit 2 (all three
# said "timestamp is not (seconds.microseconds)").
printf '(1.000000) %s 123#11\n' "$(head -c 100000 /dev/zero | tr '\0' a)" >"$work/long-name.log"
printf '(1.000000) can0 123#%s\n' "$(head -c 10000000 /dev/zero | tr '\0' 1)" >"$work/big-data.log"
# (not nul.log: on Windows that names the NUL device)
printf '(1.000000) can0 123#11\00022\n' >"$work/with-nul.log"
for row in "long-name|line 1: line longer than 1022 characters" "big-data|line 1: line longer than 1022 characters" \
  "with-nul|line 1: line holds a NUL byte"; do
  run stats "$work/${row%%|*}.log"
  expect_status 2 "stats of ${row%%|*}.log"
  [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "no log line in .*${row#*|}" "$work/err" ||
    fail "stats of ${row%%|*}.log: $(cat "$work/err")"
done
# Among good lines, the bad one is skipped and said, and the figures stand.
printf '(1.000000) can0 123#11\n(1.000000) can0 123#11\00022\n(1.100000) can0 123#11\n' >"$work/some-nul.log"
run stats "$work/some-nul.log"
expect_status 0 "stats of a log with a NUL line"
grep -q "1 malformed lines skipped; the first, line 2: line holds a NUL byte" "$work/err" ||
  fail "stats of a log with a NUL line: $(cat "$work/err")"

# --- top's plain summary: one line per port per interval, and the count at the end
start top top -r 2 --timeout 6 0 7,100:700
top_pid=$pid
wait_for_text "$work/top.err" "watching port0 port7" || fail "top did not start: $(cat "$work/top.err")"
run gen -r 400 -n 200 -I 123 -l 8 1
expect_status 0 "gen for top"
run send 1 456#11 7FF#R
expect_status 0 "send for top"
wait_bounded "$top_pid"
tr -d '\r' <"$work/top.out" >"$work/top"
tr -d '\r' <"$work/top.err" >"$work/top.errs"
[ "$status" -eq 0 ] || fail "top ended with status $status: $(cat "$work/top.errs")"
grep -Eq '^port0 500K: [0-9.]+ frames/s, load [0-9.]+% \([0-9.]+% with worst-case stuffing\), [0-9]+ frames, [0-9]+ identifiers, lost 0, condition none$' "$work/top" ||
  fail "top printed no summary line of port0: $(head -n 4 "$work/top")"
grep -q '^port0 500K: .* 202 frames, 3 identifiers, lost 0' "$work/top" || fail "top's port0 did not count 202 frames of 3 identifiers: $(tail -n 2 "$work/top")"
# port7's filter 100:700 passes 100..1FF only: 123 but not 456 or 7FF.
grep -q '^port7 500K: .* 200 frames, 1 identifiers, lost 0' "$work/top" || fail "top's filter on port7: $(tail -n 2 "$work/top")"
grep -q "canhub top: 402 frames received in .* 0 lost" "$work/top.errs" || fail "top's last line: $(cat "$work/top.errs")"

# --- stats of a log made by gen at a known rate, through dump -L
start dump dump -L --count 300 0
dump_pid=$pid
wait_for_text "$work/dump.err" "listening" || fail "dump did not start"
run gen -r 100 -n 300 -I 123 -l 8 1
wait_bounded "$dump_pid"
tr -d '\r' <"$work/dump.out" >"$work/gen.log"
run stats "$work/gen.log"
expect_status 0 "stats of gen's log"
grep -q '^port0: 300 frames, 0 error frames' "$work/out" || fail "stats of gen's log: $(cat "$work/out")"
grep -Eq '^  123 +300 +[0-9.]+ +[0-9.]+ +[0-9.]+  8$' "$work/out" || fail "stats of 123 in gen's log: $(cat "$work/out")"
echo "stats of 300 frames of gen at 100 Hz: $(grep '^  123 ' "$work/out" | awk '{print "mean period", $3, "ms, jitter", $4, "ms, largest gap", $5, "ms"}')"

# --- stats of error frames in candump's form: a bus off, an error passive and an error warning
cat >"$work/errors.log" <<'LOG'
(1700000000.000000) port0 123#11
(1700000000.050000) port0 20000040#0000000000000000
(1700000000.060000) port0 20000004#0010000000000000
(1700000000.070000) port0 20000004#0004000000000000
(1700000000.100000) port0 123#12
LOG
run stats "$work/errors.log"
expect_status 0 "stats of error frames"
grep -q '^port0: 2 frames, 3 error frames' "$work/out" || fail "stats of error frames: $(cat "$work/out")"
grep -q '^  error frames: bus off 1, error passive 1, error warning 1$' "$work/out" || fail "error kinds: $(cat "$work/out")"

# --- the direction flag in lower case, as python-can's log reader takes it: stats reads every line
# that replay --strict sends (they once disagreed: replay sent the r line, stats skipped it)
cat >"$work/lowercase.log" <<'LOG'
(1700000000.000000) port0 123#11
(1700000000.010000) port0 123#22 r
(1700000000.020000) port0 123#33 t
LOG
run stats "$work/lowercase.log"
expect_status 0 "stats of lower-case direction flags"
grep -q '^port0: 3 frames, 0 error frames' "$work/out" || fail "stats of lower-case direction flags: $(cat "$work/out" "$work/err")"
! grep -q 'malformed' "$work/out" "$work/err" || fail "stats skipped a lower-case direction flag: $(cat "$work/err")"
run replay --strict --no-timing "$work/lowercase.log" 0
expect_status 0 "replay --strict of lower-case direction flags"
grep -q '3 frames sent, 0 lines skipped' "$work/out" "$work/err" || fail "replay of lower-case direction flags: $(cat "$work/err")"

# --- stats of a log in which dump wrote the driver's own condition: a bus-off that replay puts on
# the virtual bus as the adapter's status, between two frames
cat >"$work/busoff.log" <<'LOG'
(1700000000.000000) port0 123#11
(1700000000.010000) port0 20000040#0000000000000000
(1700000000.020000) port0 123#12
LOG
# dump ends by its time limit, well after the driver's 1 s settling wait that follows the bus-off.
start dump dump -L --timeout 6 0
dump_pid=$pid
wait_for_text "$work/dump.err" "listening" || fail "dump did not start for the bus-off"
run replay --no-timing "$work/busoff.log" 1
expect_status 0 "replay of a bus-off"
wait_bounded "$dump_pid"
tr -d '\r' <"$work/dump.out" >"$work/busoff-dump.log"
run stats "$work/busoff-dump.log"
expect_status 0 "stats of dump's bus-off log"
grep -q '^port0: 2 frames, 1 error frames' "$work/out" || fail "stats of dump's bus-off log: $(cat "$work/out" "$work/busoff-dump.log")"
grep -q '^  error frames: bus off 1' "$work/out" || fail "bus-off kind in dump's log: $(cat "$work/out")"

# --- the cost of the view: 10 s at 1M of 0-byte frames (21,277 frames/s on the paced bus)
start top top -b 1M --timeout 10 0
top_pid=$pid
wait_for_text "$work/top.err" "watching port0" || fail "top did not start for the cost run"
start gen gen -b 1M -r 25000 -n 300000 -I 001 -l 0 1
gen_pid=$pid
wait_bounded "$top_pid"
top_status=$status
kill "$gen_pid" 2>/dev/null
wait "$gen_pid" 2>/dev/null
last=$(tr -d '\r' <"$work/top.err" | grep "frames received")
received=$(sed -E 's/.*top: ([0-9]+) frames received.*/\1/' <<<"$last")
lost=$(sed -E 's/.* s, ([0-9]+) lost.*/\1/' <<<"$last")
seconds=$(sed -E 's/.* received in ([0-9.]+) s.*/\1/' <<<"$last")
echo "COST: top of one port at 1 Mbit/s with 0-byte frames: $received frames in $seconds s" \
     "($(awk -v n="$received" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }') frames/s), $lost lost, exit status $top_status"
[ -n "$received" ] && [ "$received" -gt 0 ] || fail "the cost run received nothing: $last"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all top and stats checks passed"
