#!/usr/bin/env bash
# End-to-end checks of the canhub host tool on the virtual adapter.
#   tool_e2e.sh MODE EMULATOR CANHUB LOG
# MODE "local" checks what one process shows by itself: usage errors and their exit status,
# the bit-rate check, log validation, gen's summary, dump's time limit and (natively) Ctrl-C.
# MODE "bus" checks frames crossing processes on the virtual adapter's shared bus: a dump sees
# what send, replay and gen write. Without a shared bus in the virtual adapter it exits 77,
# which CTest reports as skipped.
# EMULATOR is empty natively, or build/win64/wine-run.sh for the Windows build. Every process
# runs under a time limit, and no check depends on how fast anything runs.
set -u
mode="$1"
emulator="$2"
tool="$3"
replay_log="$4"
source_dir="$(cd "$(dirname "$0")/.." && pwd)"

# A bus of its own, so parallel tests and other users of the default bus never meet this one.
export CANHUB_VIRTUAL_BUS="tool-e2e-$mode-$$-$RANDOM"

work="$(mktemp -d)"
background=()
cleanup() {
  for pid in "${background[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Runs the tool with a time limit; stdout and stderr go to $work/out and $work/err with any
# carriage returns of the Windows console removed; the exit status is left in $status.
run() {
  if [ -n "$emulator" ]; then
    timeout 60 "$emulator" "$tool" "$@" >"$work/out.raw" 2>"$work/err.raw"
  else
    timeout 60 "$tool" "$@" >"$work/out.raw" 2>"$work/err.raw"
  fi
  status=$?
  tr -d '\r' <"$work/out.raw" >"$work/out"
  tr -d '\r' <"$work/err.raw" >"$work/err"
}

# Starts the tool in the background with output to $1.out / $1.err; its pid is left in $pid.
start() {
  local name="$1"
  shift
  if [ -n "$emulator" ]; then
    timeout 60 "$emulator" "$tool" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  else
    timeout 60 "$tool" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  fi
  pid=$!
  background+=("$pid")
}

# Waits (at most 30 s) until the file holds the text.
wait_for_text() {
  local file="$1" text="$2"
  for _ in $(seq 300); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

expect_status() {
  local want="$1" what="$2"
  [ "$status" -eq "$want" ] || fail "$what: exit status $status, expected $want (stderr: $(cat "$work/err"))"
}

# A refusal is exactly one line on stderr holding the text, and nothing on stdout.
expect_one_error_line() {
  local text="$1" what="$2"
  local lines
  lines=$(wc -l <"$work/err")
  [ "$lines" -eq 1 ] || fail "$what: $lines lines on stderr, expected 1: $(cat "$work/err")"
  grep -q -- "$text" "$work/err" || fail "$what: stderr lacks '$text': $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "$what: unexpected stdout: $(cat "$work/out")"
}

frames_of() {
  # The frame column of candump log lines, without timestamp and interface.
  tr -d '\r' <"$1" | sed -E 's/^\([0-9]+\.[0-9]+\) [^ ]+ //'
}

local_checks() {
  run --help
  expect_status 0 "canhub --help"
  for sub in dump send gen replay bench; do
    grep -q "^  $sub " "$work/out" || fail "canhub --help does not list $sub"
  done
  for sub in dump send gen replay; do
    run "$sub" --help
    expect_status 0 "canhub $sub --help"
    grep -q "^Usage: canhub $sub" "$work/out" || fail "canhub $sub --help prints no usage"
    grep -q "Examples:" "$work/out" || fail "canhub $sub --help shows no examples"
  done

  run frobnicate
  expect_status 2 "unknown subcommand"
  expect_one_error_line "unknown subcommand 'frobnicate'" "unknown subcommand"

  run send 0 123#112
  expect_status 2 "send of a bad frame"
  expect_one_error_line "data byte '2' has a single digit" "send of a bad frame"

  # The second frame is bad, so the good first one must not go out either: the exit status 2
  # comes before the driver is loaded.
  run send 0 123#11 12345#11
  expect_status 2 "send with a bad second frame"
  expect_one_error_line "frame 2: identifier 12345 is above FFFF" "send with a bad second frame"

  run send --bitrate 500k 0 123#11
  expect_status 2 "--bitrate 500k"
  expect_one_error_line "unknown bit rate '500k'" "--bitrate 500k"
  grep -q "500K" "$work/err" || fail "--bitrate 500k: the valid words are not listed"

  run dump --count 3 16
  expect_status 2 "dump of port 16"
  expect_one_error_line "port '16' is not a number from 0 to 15" "dump of port 16"

  run gen 0 --rate fast
  expect_status 2 "gen --rate fast"
  expect_one_error_line "rate 'fast'" "gen --rate fast"

  printf '%s\n' '(1.000000) port0 123#11' '(1.100000) port0 123#1G' >"$work/bad.log"
  run replay "$work/bad.log" 0
  expect_status 2 "replay of a malformed log"
  expect_one_error_line "bad.log:2: data byte '1G' is not hex" "replay of a malformed log"

  run send 0 123#11223344 7FF#R 1234#DE.AD.BE.EF 100#
  expect_status 0 "send of four frames"

  run gen 0 --count 7 --rate 500
  expect_status 0 "gen --count 7"
  grep -q "^canhub gen: 7 frames sent, 0 send failures$" "$work/out" || fail "gen --count 7 summary: $(cat "$work/out")"

  run replay "$replay_log" 0
  expect_status 0 "replay with timing"

  # Nothing arrives on a bus of our own: the time limit ends the dump, which closes its ports
  # and joins its threads on the way out.
  run dump --timeout 0.3 0 1 15
  expect_status 0 "dump --timeout"
  [ ! -s "$work/out" ] || fail "dump on a silent bus printed: $(cat "$work/out")"
  grep -q "listening on port0 port1 port15 at 500K" "$work/err" || fail "dump did not report its ports: $(cat "$work/err")"

  if [ -z "$emulator" ]; then
    start sigint dump --timeout 50 0 1
    if wait_for_text "$work/sigint.err" "listening"; then
      kill -INT "$pid"
      wait "$pid"
      status=$?
      [ "$status" -eq 0 ] || fail "dump after SIGINT: exit status $status"
    else
      fail "dump for the SIGINT check never started listening: $(cat "$work/sigint.err")"
    fi
  fi
}

# Starts a dump in the background and waits until its ports are open.
start_dump() {
  local name="$1"
  shift
  start "$name" dump --timeout 20 "$@"
  dump_pid=$pid
  wait_for_text "$work/$name.err" "listening" || fail "dump $name never started listening: $(cat "$work/$name.err")"
}

bus_checks() {
  # The first crossing decides whether the virtual adapter has a shared bus at all.
  start_dump probe -L --count 3 2
  run send 0 123#11223344 7FF#R 1234#DE.AD.BE.EF
  expect_status 0 "send to the dump"
  wait "$dump_pid"
  if [ ! -s "$work/probe.out" ]; then
    if ! grep -rqs CANHUB_VIRTUAL_BUS "$source_dir/sim"; then
      echo "SKIP: the virtual adapter has no shared bus between processes yet (nothing in sim/ reads"
      echo "CANHUB_VIRTUAL_BUS); a dump cannot see frames another process sends."
      exit 77
    fi
    fail "a dump saw nothing of what another process sent on bus $CANHUB_VIRTUAL_BUS"
    return
  fi
  printf '%s\n' 123#11223344 7FF#R 00001234#DEADBEEF >"$work/want"
  frames_of "$work/probe.out" >"$work/got"
  diff "$work/want" "$work/got" >/dev/null || fail "dump -L saw other frames: $(cat "$work/probe.out")"
  grep -Eqv '^\([0-9]+\.[0-9]{6}\) port2 ' "$work/probe.out" &&
    fail "dump -L lines are not in candump's log form: $(cat "$work/probe.out")"

  # Two ports in one dump: a frame read on one is queued for the other, so each shows it once.
  start_dump fanout --count 4 4 5
  run send 0 321#CAFE 456#R
  expect_status 0 "send to the two-port dump"
  wait "$dump_pid"
  tr -d '\r' <"$work/fanout.out" >"$work/fanout"
  for line in "  port4  321   [2]  CA FE" "  port5  321   [2]  CA FE" "  port4  456   [0]  remote request" \
              "  port5  456   [0]  remote request"; do
    grep -qxF -- "$line" "$work/fanout" || fail "two-port dump lacks '$line': $(cat "$work/fanout")"
  done

  start_dump replay -L --count 5 6
  run replay --no-timing "$replay_log" 0
  expect_status 0 "replay --no-timing"
  wait "$dump_pid"
  frames_of "$replay_log" >"$work/want"
  frames_of "$work/replay.out" >"$work/got"
  diff "$work/want" "$work/got" >/dev/null || fail "the replayed log arrived otherwise: $(cat "$work/replay.out")"

  start_dump gen -L --count 9 7
  run gen 0 --count 9 --rate 1000 --id 2A5 --length 3
  expect_status 0 "gen --count 9 to the dump"
  wait "$dump_pid"
  seen=$(frames_of "$work/gen.out" | grep -Ec '^2A5#[0-9A-F]{6}$')
  [ "$seen" -eq 9 ] || fail "the dump saw $seen of 9 generated frames: $(cat "$work/gen.out")"
}

case "$mode" in
  local) local_checks ;;
  bus) bus_checks ;;
  *)
    echo "usage: tool_e2e.sh local|bus EMULATOR CANHUB LOG" >&2
    exit 2
    ;;
esac
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all $mode checks passed"
