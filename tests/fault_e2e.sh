#!/usr/bin/env bash
# `canhub fault` end to end: one row per fault of the virtual bus, each with its host in another
# process (canhub dump, send and gen): what the host sees while the fault is in force, and that
# the bus carries a frame again once it has ended, with nothing lost beyond what the fault drops.
# Then the scenario file and the command's refusals.
#   fault_e2e.sh EMULATOR CANHUB
# EMULATOR is empty natively, or build/win64/wine-run.sh for the Windows build (every process is
# then a Windows one: a native process and a Windows one never share a bus). Every process runs
# under a time limit; the only timed check is a lower bound (a slowed write takes at least its
# pause), which no load can break.
set -u
emulator="$1"
tool="$2"

export CANHUB_VIRTUAL_BUS="fault-e2e-$$-$RANDOM"
# shellcheck source=tests/tool_test_lib.sh
source "$(dirname "$0")/tool_test_lib.sh"

# Starts a dump of port 0 for N frames in the background, output in $work/dump.out and .err,
# and waits until it listens. Each dump writes files of its own: the shell truncates a
# redirection only once the background child runs, so with one file for all the wait could
# find the previous dump's "listening on" and post a fault to a bus no process holds yet (the
# poster then makes a bus of its own, which ends with it, and the fault with it).
dumps=0
start_dump() {
  local frames="$1"
  dumps=$((dumps + 1))
  dump_raw="$work/dump-$dumps.raw"
  dump_err_raw="$work/dump-$dumps.err.raw"
  tool_run 60 dump 0 -n "$frames" --timeout 40 >"$dump_raw" 2>"$dump_err_raw" &
  dump_pid=$!
  background+=("$dump_pid")
  wait_for_text "$dump_err_raw" "listening on" || fail "dump did not start: $(cat "$dump_err_raw" 2>/dev/null)"
}

# Waits for the dump to end (bounded) and leaves its output in $work/dump.out and .err.
finish_dump() {
  local what="$1"
  for _ in $(seq 450); do kill -0 "$dump_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$dump_pid" 2>/dev/null; then
    kill -TERM "$dump_pid" 2>/dev/null
    fail "$what: dump did not get its frames"
  fi
  dump_status=0
  wait "$dump_pid" || dump_status=$?
  tr -d '\r' <"$dump_raw" >"$work/dump.out"
  tr -d '\r' <"$dump_err_raw" >"$work/dump.err"
}

# Waits (bounded) until no fault is in force on the bus.
wait_no_fault() {
  for _ in $(seq 300); do
    run fault list
    grep -q "^no fault in force" "$work/out" && return 0
    sleep 0.1
  done
  fail "faults still in force: $(cat "$work/out")"
}

post() {
  run fault "$@"
  [ "$status" -eq 0 ] || fail "canhub fault $*: exit $status: $(cat "$work/err")"
}

# The probe after each fault: a frame sent from another process reaches the dump.
probe() {
  local what="$1"
  run send 1 7AB#0102
  [ "$status" -eq 0 ] || fail "$what: the probe after the fault was refused: $(cat "$work/err")"
}

expect_dump_frames() {
  local what="$1" want="$2" got
  got="$(grep -c '^  port0' "$work/dump.out")"
  [ "$got" -eq "$want" ] || fail "$what: dump got $got frames, expected $want: $(cat "$work/dump.out")"
  grep -q '7AB   \[2\]  01 02' "$work/dump.out" || fail "$what: the probe did not arrive: $(cat "$work/dump.out")"
}

expect_dump_says() {
  local what="$1" text="$2"
  grep -q -- "$text" "$work/dump.err" || fail "$what: dump did not say '$text': $(cat "$work/dump.err")"
}

expect_dump_not_says() {
  local what="$1" text="$2"
  ! grep -q -- "$text" "$work/dump.err" || fail "$what: dump said '$text': $(cat "$work/dump.err")"
}

# ---- One row per fault.

# write-fail beyond the driver's 101 attempts: the send fails with the status; clear ends it.
start_dump 1
post write-fail 0x0040 --count 500
run send 1 100#01
[ "$status" -eq 1 ] || fail "write-fail: send exit $status, expected 1"
grep -q "adapter status 0x0040" "$work/err" || fail "write-fail: send did not report the status: $(cat "$work/err")"
post clear
probe write-fail
finish_dump write-fail
expect_dump_frames write-fail 1
expect_dump_says write-fail "fault #[0-9]* write-fail 0x0040 --count 500: applied from now"
expect_dump_says write-fail "write-fail 0x0040 --count 500: ended"

# write-fail within the retries: the send's loop waits it out, the frame arrives once.
start_dump 2
post write-fail 0x0040 --count 3
run send 1 101#02
[ "$status" -eq 0 ] || fail "write-fail --count 3: send exit $status: $(cat "$work/err")"
probe "write-fail --count 3"
finish_dump "write-fail --count 3"
expect_dump_frames "write-fail --count 3" 2
post clear

# busoff: the dump's driver reports bus off and recovers; writes answer bus off meanwhile.
start_dump 1
post busoff --for 1500
run send 1 102#03
[ "$status" -eq 1 ] || fail "busoff: send exit $status, expected 1"
grep -q "adapter status 0x0010" "$work/err" || fail "busoff: send did not report bus off: $(cat "$work/err")"
wait_no_fault
probe busoff
finish_dump busoff
expect_dump_frames busoff 1
expect_dump_says busoff "bus off; the driver re-initialised the adapter"

# heavy: the twelfth heavy-error status read is a bus-off to the driver.
start_dump 1
post heavy --count 12
wait_for_text "$dump_err_raw" "bus off" || fail "heavy --count 12: no bus off"
probe heavy
finish_dump heavy
expect_dump_frames heavy 1
expect_dump_says heavy "bus off; the driver re-initialised the adapter"
post clear

# light as status messages, and a status byte: the dump says each.
start_dump 1
post light --as-message --count 2
post status 0x40
probe "status messages"
finish_dump "status messages"
expect_dump_frames "status messages" 1
[ "$(grep -c 'light bus errors' "$work/dump.err")" -eq 2 ] || fail "light --as-message: $(cat "$work/dump.err")"
expect_dump_says "status 0x40" "adapter status byte 0x40"

# silent: the write is taken and lost; the probe after the fault is the only frame.
start_dump 1
post silent --for 1000
run send 1 103#04
[ "$status" -eq 0 ] || fail "silent: send exit $status (a silent bus takes writes)"
wait_no_fault
probe silent
finish_dump silent
expect_dump_frames silent 1

# slow write: the send takes at least the pause, and its frame arrives. A lower bound only: the
# pause is a sleep on the monotonic clock, which never ends early, while the span here is read
# on the wall clock, which NTP may slew by at most 500 ppm (0.2 ms of 400), and cut to whole
# milliseconds (1 ms more). So the send, its start-up included, is seen to take at least 398 ms.
start_dump 2
post slow write 400 --count 1
started=$(date +%s%N)
run send 1 104#05
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
[ "$status" -eq 0 ] || fail "slow write: send exit $status"
[ "$elapsed_ms" -ge 398 ] || fail "slow write 400: the send took $elapsed_ms ms"
probe "slow write"
finish_dump "slow write"
expect_dump_frames "slow write" 2
post clear

# drop: one frame in 2 of the next 10 is lost at the dump, and counted as the bus's loss, with
# the fault named as its cause: nothing fell behind. Frames the host did not get still make the
# dump's exit status 1.
start_dump 6
post drop 2 --count 5
run gen 1 --count 10 -g 1
[ "$status" -eq 0 ] || fail "drop: gen exit $status: $(cat "$work/err")"
probe drop
finish_dump drop
expect_dump_frames drop 6
expect_dump_says drop "lost 5 frames in all: 0 for want of room in dump's buffer, 5 on the virtual adapter's bus (a drop fault removed them)"
expect_dump_says drop "6 frames received in .*, 5 lost"
expect_dump_not_says drop "fell behind"
[ "$dump_status" -eq 1 ] || fail "drop: dump exit $dump_status, expected 1: $(cat "$work/dump.err")"
post clear

# top says each fault's start and end in its process, as dump does (on stderr without a terminal).
tool_run 60 top 0 --timeout 20 >"$work/top.raw" 2>"$work/top.err.raw" &
top_pid=$!
background+=("$top_pid")
wait_for_text "$work/top.err.raw" "watching port0" || fail "top did not start: $(cat "$work/top.err.raw")"
post slow read 5 --for 300
wait_for_text "$work/top.err.raw" "slow read 5: ended" || fail "top: $(cat "$work/top.err.raw")"
grep -q "fault #[0-9]* slow read 5: applied from now, for at most [0-9]* ms" "$work/top.err.raw" ||
  fail "top did not say the start: $(cat "$work/top.err.raw")"
kill "$top_pid" 2>/dev/null
wait "$top_pid" 2>/dev/null

# ---- list, scenario files, refusals.

# A fault lives while the bus has processes: the dump keeps it. list shows every process that
# applied it with its uses, one that has left too: not the dump (it writes nothing) nor list
# itself, which only took it in, but the send, whose 101 attempts it answered.
start_dump 1
post write-fail 0x0040 --for 30000
run fault list
grep -q "^#[0-9]* write-fail 0x0040: started [0-9]* ms ago, ends in [0-9]* ms; applied by no process yet$" "$work/out" ||
  fail "list before any use: $(cat "$work/out")"
run send 1 100#01
[ "$status" -eq 1 ] || fail "list: send exit $status, expected 1"
run fault list
grep -q "^#[0-9]* write-fail 0x0040: started [0-9]* ms ago, ends in [0-9]* ms; pid [0-9]*: 101 uses$" "$work/out" ||
  fail "list after the send: $(cat "$work/out")"
post clear
run fault list
grep -q "^no fault in force" "$work/out" || fail "list after clear: $(cat "$work/out")"
probe list
finish_dump list

printf '# a storm\n0 write-fail 0x0040 --count 500\n200 clear\n250 status 0x40\n' >"$work/storm.txt"
start_dump 1
run fault run "$work/storm.txt"
[ "$status" -eq 0 ] || fail "run: exit $status: $(cat "$work/err")"
[ "$(wc -l <"$work/out")" -eq 3 ] || fail "run: $(cat "$work/out")"
probe run
finish_dump run
expect_dump_says run "write-fail 0x0040 --count 500: applied from now"
expect_dump_says run "adapter status byte 0x40"

printf '0 write-fail 0x0040 --for 30000\n100 bogus\n' >"$work/bad.txt"
run fault run "$work/bad.txt"
[ "$status" -eq 2 ] || fail "bad scenario: exit $status, expected 2"
[ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "bad.txt:2: unknown fault 'bogus'" "$work/err" ||
  fail "bad scenario: $(cat "$work/err")"
run fault list
grep -q "^no fault in force" "$work/out" || fail "bad scenario posted something: $(cat "$work/out")"

printf '0 clear\n' >"$work/zero.txt"
run fault run "$work/zero.txt" --loop
[ "$status" -eq 2 ] || fail "--loop with a 0 ms period: exit $status"

# Input that is no scenario text: one line and exit 2 on its first block, nothing posted. A NUL
# would otherwise cut its line short (the window of "busoff\0 --for 100" lost) and /dev/zero
# read as an endless run of blank lines. (No file is named nul.*: on Windows that is the NUL
# device.)
printf '0 busoff\0 --for 100\n' >"$work/with-nul.txt"
head -c 3000 /dev/zero >"$work/zeros.txt"
head -c 2000 /dev/zero | tr '\0' 'x' >"$work/long.txt"
for row in "with-nul.txt|with-nul.txt:1: line holds a NUL byte" "zeros.txt|zeros.txt:1: line holds a NUL byte" \
  "long.txt|long.txt:1: line longer than 511 characters"; do
  file="${row%%|*}"
  text="${row#*|}"
  run fault run "$work/$file"
  [ "$status" -eq 2 ] || fail "run $file: exit $status, expected 2"
  [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "$text" "$work/err" || fail "run $file: $(cat "$work/err")"
done
if [ -z "$emulator" ]; then
  # The device itself, never at an end: refused at once rather than read for ever.
  run fault run /dev/zero
  [ "$status" -eq 2 ] && grep -q "/dev/zero:1: line holds a NUL byte" "$work/err" ||
    fail "run /dev/zero: exit $status: $(cat "$work/err")"
fi
run fault list
grep -q "^no fault in force" "$work/out" || fail "a refused scenario posted something: $(cat "$work/out")"

# "-" reads the scenario from standard input, whole before anything is posted.
printf '0 status 0x40\n' | tool_run 60 fault run - >"$work/out.raw" 2>"$work/err.raw"
status=$?
[ "$status" -eq 0 ] && [ "$(tr -d '\r' <"$work/out.raw" | wc -l)" -eq 1 ] ||
  fail "run - from a pipe: exit $status: $(cat "$work/err.raw")"
printf '100 bogus\n' | tool_run 60 fault run - >"$work/out.raw" 2>"$work/err.raw"
status=$?
[ "$status" -eq 2 ] && grep -q "standard input:1: unknown fault 'bogus'" "$work/err.raw" ||
  fail "run - with a bad line: exit $status: $(cat "$work/err.raw")"

for words in "" "bogus" "write-fail" "write-fail 0" "slow fly 3 --for 10" "heavy" "busoff --count 3" \
  "status 0x100" "light --as-message --for 100" "drop 0 --for 10" "clear now" "--bus bad/name busoff"; do
  # shellcheck disable=SC2086
  run fault $words
  [ "$status" -eq 2 ] || fail "canhub fault $words: exit $status, expected 2"
  [ "$(wc -l <"$work/err")" -eq 1 ] || fail "canhub fault $words: $(cat "$work/err")"
done
run fault --help
[ "$status" -eq 0 ] && grep -q "^Usage: canhub fault" "$work/out" || fail "fault --help"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all fault checks passed"
