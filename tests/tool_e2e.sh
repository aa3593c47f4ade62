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

# shellcheck source=tests/tool_test_lib.sh
source "$(dirname "$0")/tool_test_lib.sh"

# Waits (at most 30 s) until the process, a child of the background process given, holds the
# file open: natively, how a test knows the tool has started and installed its stop handler.
wait_for_open() {
  local parent="$1" file="$2" child
  for _ in $(seq 300); do
    for child in $(pgrep -P "$parent"); do
      for fd in /proc/"$child"/fd/*; do
        [ "$(readlink "$fd" 2>/dev/null)" = "$file" ] && return 0
      done
    done
    sleep 0.1
  done
  return 1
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

  # Frames the host frame cannot carry with their meaning are refused, never sent as another.
  run send 0 00000123#AA
  expect_status 2 "send of an 8-digit identifier at or below 7FF"
  expect_one_error_line "extended identifier 00000123 is at or below 7FF" "send of 00000123#AA"
  run send 0 800#R
  expect_status 2 "send of a remote request above 7FF"
  expect_one_error_line "remote request 800#R is above 7FF" "send of 800#R"

  run dump -t 5 0
  expect_status 2 "dump -t 5"
  expect_one_error_line "timestamp type '5' is not a, d, z or A (the time limit is --timeout)" "dump -t 5"
  run dump 0,12G:7FF
  expect_status 2 "dump with a bad filter"
  expect_one_error_line "filter '12G:7FF': filter identifier '12G' is not hex" "dump with a bad filter"

  # Every refusal of a log line is one line, whatever follows the frame.
  printf '(1.000000) port0 123#11 X\n' >"$work/flag.log"
  run replay "$work/flag.log" 0
  expect_status 2 "replay of a line with a bad direction flag"
  expect_one_error_line "flag.log:1: unexpected 'X' after the frame" "replay of a bad direction flag"

  # The peers' lines: direction flags, remote requests with a length, comments, blank lines;
  # and lines the host frame cannot carry, skipped and counted with one warning at the end.
  printf '%s\n' '# written by hand' '(1.000000) vcan0 123#11 R' '' '(1.001000) vcan0 7FF#R4 T' \
    '(1.002000) vcan0 123##0112233' '(1.003000) vcan0 00000123#AA R' '(1.004000) vcan0 20000080#0000000000000000' \
    >"$work/peers.log"
  run replay --no-timing "$work/peers.log" 0
  expect_status 0 "replay of the peers' lines"
  grep -qx "canhub replay: 2 frames sent, 3 lines skipped, 0 send failures" "$work/out" ||
    fail "replay of the peers' lines: summary $(cat "$work/out")"
  expect_lines=$(wc -l <"$work/err")
  [ "$expect_lines" -eq 1 ] || fail "replay of the peers' lines: $expect_lines lines on stderr: $(cat "$work/err")"
  grep -q "skipped 3 lines: 1 CAN FD, 1 error frame, 1 extended identifier at or below 7FF; first at .*peers.log:5" \
    "$work/err" || fail "replay of the peers' lines: warning $(cat "$work/err")"
  # Every kind of skipped line at once makes the longest warning the tool writes; it is whole.
  printf '%s\n' '(1.0) vcan0 123##1112233' '(1.1) vcan0 00000123#AA' '(1.2) vcan1 124#AA' \
    '(1.3) vcan0 20000123#AA' '(1.4) vcan0 12345#AA' '(1.5) vcan0 FFF#R' '(1.6) vcan0 123#AA' >"$work/skips.log"
  run replay --no-timing "$work/skips.log" 0
  expect_status 0 "replay of every kind of skipped line"
  grep -q "skipped 6 lines: .*; first at .*skips.log:1: CAN FD frame .*: the host frame carries classic CAN only$" \
    "$work/err" || fail "replay of every kind of skipped line: the warning was cut: $(cat "$work/err")"
  run replay --strict --no-timing "$work/peers.log" 0
  expect_status 2 "replay --strict of a log with a CAN FD line"
  expect_one_error_line "peers.log:5: CAN FD frame" "replay --strict"

  # Standard input and pipes are read once, as they come.
  if [ -n "$emulator" ]; then
    tr -d '\r' <"$replay_log" | timeout 60 "$emulator" "$tool" replay --no-timing - 0 >"$work/out.raw" 2>"$work/err.raw"
  else
    tr -d '\r' <"$replay_log" | timeout 60 "$tool" replay --no-timing - 0 >"$work/out.raw" 2>"$work/err.raw"
  fi
  status=$?
  tr -d '\r' <"$work/out.raw" >"$work/out"
  expect_status 0 "replay from a pipe"
  grep -qx "canhub replay: 5 frames sent, 0 lines skipped, 0 send failures" "$work/out" ||
    fail "replay from a pipe: summary $(cat "$work/out") $(cat "$work/err.raw")"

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
  # A run that shows no frame says so, and why it ended, in its last line.
  tail -n 1 "$work/err" | grep -Eq '^canhub dump: 0 frames received in [0-9]+\.[0-9] s, 0 lost; ended by the time limit \(--timeout\)$' ||
    fail "dump on a silent bus did not end with what it received and why it ended: $(cat "$work/err")"

  # can-utils' own spellings: --version everywhere, attached short values (-ta, -g10, -l3).
  run --version
  expect_status 0 "canhub --version"
  grep -Eq '^canhub [0-9]+\.[0-9]+\.[0-9]+' "$work/out" || fail "canhub --version: $(cat "$work/out")"
  version="$(cat "$work/out")"
  for sub in dump send gen replay bench; do
    run "$sub" --version
    expect_status 0 "canhub $sub --version"
    [ "$(cat "$work/out")" = "$version" ] || fail "canhub $sub --version: $(cat "$work/out")"
  done
  if [ -n "$emulator" ]; then
    grep -q "(C runtime " "$work/out" || fail "--version on Windows names no C runtime: $(cat "$work/out")"
  fi
  for form in -ta -td -tz -tA; do
    run dump "$form" --timeout 0.2 0
    expect_status 0 "dump $form"
  done
  run dump -tq 0
  expect_status 2 "dump -tq"
  expect_one_error_line "timestamp type 'q' is not a, d, z or A" "dump -tq"
  run dump 0,#XY
  expect_status 2 "dump with a bad error mask"
  expect_one_error_line "filter '#XY': error mask 'XY' is not hex" "dump with a bad error mask"

  # dump -l: a log file named by the start time, its name said on stderr, nothing on stdout.
  mkdir "$work/logdir"
  (cd "$work/logdir" && run dump -l --timeout 0.3 0 && cp "$work/err" "$work/logdir.err" && echo "$status" >"$work/logdir.status")
  [ "$(cat "$work/logdir.status")" = 0 ] || fail "dump -l: exit status $(cat "$work/logdir.status"): $(cat "$work/logdir.err")"
  logname=$(sed -n 's/^canhub dump: logging to \(candump-[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]_[0-9]\{6\}\.log\)$/\1/p' "$work/logdir.err")
  [ -n "$logname" ] && [ -f "$work/logdir/$logname" ] ||
    fail "dump -l did not name its file, or made none: $(cat "$work/logdir.err"); $(ls "$work/logdir")"

  # replay: canplayer's ignored lines are skipped and counted; a file without a log line is
  # refused; the summary ends a run where no interface was mapped.
  printf '%s\n' 'date Thu Jan  1 00:00:01 1970' '(1.000000) port0 123#11' ' (1.1) port0 123#22' '(1.2) port0 123#33' \
    >"$work/ignored.log"
  run replay --no-timing "$work/ignored.log" 0
  expect_status 0 "replay of a log with ignored lines"
  grep -qx "canhub replay: 2 frames sent, 2 lines skipped, 0 send failures" "$work/out" ||
    fail "replay of a log with ignored lines: $(cat "$work/out" "$work/err")"
  grep -q "skipped 2 lines: 2 not starting with '('; first at .*ignored.log:1: not a log line" "$work/err" ||
    fail "replay of a log with ignored lines: warning $(cat "$work/err")"
  run replay --strict --no-timing "$work/ignored.log" 0
  expect_status 2 "replay --strict of ignored lines"
  expect_one_error_line "ignored.log:1: not a log line" "replay --strict of ignored lines"
  printf '%s\n' 'no log here' '# a comment' '' >"$work/nolog.log"
  run replay "$work/nolog.log" 0
  expect_status 2 "replay of a file without a log line"
  expect_one_error_line "nolog.log holds no log line" "replay of a file without a log line"
  run replay "$work/ignored.log" vcan0=1
  expect_status 0 "replay with no interface mapped"
  grep -qx "canhub replay: 0 frames sent, 4 lines skipped, 0 send failures" "$work/out" ||
    fail "replay with no interface mapped: no summary: $(cat "$work/out" "$work/err")"

  # canplayer's -I, -l, -t, -g and -v.
  printf '%s\n' '(0.000000) port0 123#11' '(0.000001) port0 124#22' >"$work/two.log"
  run replay -I "$work/two.log" -l 3 -t -g 1 -v
  expect_status 0 "replay -I -l 3 -t -g 1 -v"
  grep -qx "canhub replay: 6 frames sent, 0 lines skipped, 0 send failures" "$work/out" ||
    fail "replay -l 3: $(cat "$work/out" "$work/err")"
  [ "$(grep -c '^(0.000000) port0 123#11$' "$work/out")" -eq 3 ] || fail "replay -v: $(cat "$work/out")"
  run replay -l 2 - 0 </dev/null
  expect_status 2 "replay -l 2 of standard input"
  expect_one_error_line "cannot be read again" "replay -l 2 of standard input"
  run replay -l 0 "$work/two.log"
  expect_status 2 "replay -l 0"
  run replay -I "$work/two.log" "$work/two.log"
  expect_status 2 "replay with two files"

  # Played for ever, a log of which nothing can be sent ends after its first play instead of
  # reading the file again and again.
  printf '%s\n' '(1.0) port0 20000002#0000000000000000' >"$work/unsendable.log"
  run replay -l i "$work/unsendable.log" 0
  expect_status 0 "replay -l i of a log of which nothing can be sent"
  grep -q "unsendable.log: nothing of it could be sent; not played again" "$work/err" ||
    fail "replay -l i of a log of which nothing can be sent: $(cat "$work/out" "$work/err")"

  # A log whose clock jumps far ahead: --max-gap caps the wait, -s skips it.
  printf '%s\n' '(0.0) port0 123#11' '(4000000000.0) port0 123#22' >"$work/jump.log"
  for form in "--max-gap 0.05" "-s 60"; do
    # shellcheck disable=SC2086
    run replay $form "$work/jump.log"
    expect_status 0 "replay $form of a log that jumps ahead"
    grep -qx "canhub replay: 2 frames sent, 0 lines skipped, 0 send failures" "$work/out" ||
      fail "replay $form of a log that jumps ahead: $(cat "$work/out" "$work/err")"
  done

  # Error frames on a private bus: no other process to tell, so they are skipped and counted.
  printf '%s\n' '(1.0) port0 123#11' '(1.1) port0 200001C0#0000000000100000' '(1.2) port0 20000002#0000000000000000' \
    >"$work/errors.log"
  saved_bus="$CANHUB_VIRTUAL_BUS"
  export CANHUB_VIRTUAL_BUS=private
  run replay --no-timing "$work/errors.log"
  export CANHUB_VIRTUAL_BUS="$saved_bus"
  expect_status 0 "replay of error frames on a private bus"
  grep -qx "canhub replay: 1 frames sent, 2 lines skipped, 0 send failures" "$work/out" ||
    fail "replay of error frames on a private bus: $(cat "$work/out" "$work/err")"
  grep -q "skipped 2 lines: 2 error frame; first at .*errors.log:2: error frame: the virtual adapter is on no shared bus" \
    "$work/err" || fail "replay of error frames on a private bus: warning $(cat "$work/err")"

  # cangen's spellings.
  run gen -g1 -I i -L 8 -D i -n 3 -v 0
  expect_status 0 "gen -g1 -I i -L 8 -D i -n 3 -v"
  printf '%s\n' "  port0  000   [8]  00 00 00 00 00 00 00 00" "  port0  001   [8]  01 00 00 00 00 00 00 00" \
    "  port0  002   [8]  02 00 00 00 00 00 00 00" >"$work/want"
  head -n 3 "$work/out" | diff "$work/want" - >/dev/null || fail "gen -v with increments: $(cat "$work/out")"
  run gen -e -R 0
  expect_status 2 "gen -e -R"
  expect_one_error_line "-R: the driver sends remote requests as standard frames" "gen -e -R"
  run gen -r 10 -g 10 0
  expect_status 2 "gen -r and -g"
  expect_one_error_line "give the rate (-r) or the gap (-g), not both" "gen -r and -g"
  run gen -D 123 0
  expect_status 2 "gen -D 123"
  expect_one_error_line "data '123' is not 1 to 8 bytes as hex pairs (or i, r)" "gen -D 123"

  # The option tables: each row a refusal that used to slip through, or a bound said in a form
  # the tool refused as input.
  run gen -D i -L 0 -n 1 0
  expect_status 2 "gen -D i -L 0"
  expect_one_error_line "-D i counts in the data bytes, so it needs a length of at least 1" "gen -D i -L 0"
  run gen -D i -l 0 -n 1 0
  expect_status 2 "gen -D i -l 0"
  run gen -n 1 -n 2 0
  expect_status 2 "gen -n 1 -n 2"
  expect_one_error_line "-n is given twice" "gen -n 1 -n 2"
  run fault busoff --for 5 --for 6
  expect_status 2 "fault busoff --for 5 --for 6"
  expect_one_error_line "--for is given twice" "fault busoff --for 5 --for 6"
  printf '%s\n' '0 busoff --for 5 --for 6' >"$work/twice.txt"
  run fault run "$work/twice.txt"
  expect_status 2 "fault run of a line with --for twice"
  expect_one_error_line "twice.txt:1: --for is given twice" "fault run of a line with --for twice"
  run replay -s 0 "$work/two.log" 0
  expect_status 2 "replay -s 0"
  expect_one_error_line "at most 1000000000)" "replay -s 0"
  bound=$(sed -E 's/.*at most ([0-9.]+)\).*/\1/' "$work/err")
  run replay --no-timing -s "$bound" "$work/two.log" 0
  expect_status 0 "replay -s $bound (the bound the refusal said)"
  run dump --count 1 --count 1 0
  expect_status 2 "dump --count twice"
  expect_one_error_line "--count is given twice" "dump --count twice"
  for sub in dump send gen replay top stats fault bench; do
    run "$sub" --help
    expect_status 0 "canhub $sub --help"
    grep -q "^  --version " "$work/out" || fail "canhub $sub --help does not list --version"
    grep -q "^  -h, --help " "$work/out" || fail "canhub $sub --help does not list --help"
    ! grep -q "e+0" "$work/out" || fail "canhub $sub --help writes a bound as the tool does not take it"
  done

  if [ -z "$emulator" ]; then
    # Input that is no text log ends the replay at its first line, at once.
    run replay --no-timing /dev/zero 0
    expect_status 2 "replay of /dev/zero"
    expect_one_error_line "/dev/zero:1: line holds a NUL byte" "replay of /dev/zero"

    # Ctrl-C and SIGTERM end a replay wherever it is: waiting for a pipe that stays silent,
    # sending an endless pipe, pausing for a line's time; each time with the summary.
    mkfifo "$work/fifo"
    timeout 60 "$tool" replay "$work/fifo" 0 >"$work/idle.out" 2>"$work/idle.err" &
    idle_pid=$!
    background+=("$idle_pid")
    exec 3>"$work/fifo"
    sleep 0.5
    kill -INT "$idle_pid"
    wait "$idle_pid"
    status=$?
    exec 3>&-
    cp "$work/idle.err" "$work/err"
    expect_status 0 "replay of a silent pipe after SIGINT"
    grep -qx "canhub replay: 0 frames sent, 0 lines skipped, 0 send failures (interrupted)" "$work/idle.out" ||
      fail "replay waiting on a silent pipe did not stop on SIGINT: $(cat "$work/idle.out" "$work/idle.err")"

    # A FIFO without a writer yet: its open used to wait for the writer, out of the stop's
    # reach, and a SIGINT there ended the replay with "cannot open ...: Interrupted system call".
    mkfifo "$work/lonely"
    timeout 60 "$tool" replay "$work/lonely" 0 >"$work/lonely.out" 2>"$work/lonely.err" &
    lonely_pid=$!
    background+=("$lonely_pid")
    wait_for_open "$lonely_pid" "$work/lonely" || fail "replay never opened the FIFO without a writer"
    kill -INT "$lonely_pid"
    wait_bounded "$lonely_pid" || fail "replay of a FIFO without a writer did not end after SIGINT"
    cp "$work/lonely.err" "$work/err"
    expect_status 0 "replay of a FIFO without a writer after SIGINT"
    grep -qx "canhub replay: 0 frames sent, 0 lines skipped, 0 send failures (interrupted)" "$work/lonely.out" ||
      fail "replay of a FIFO without a writer, after SIGINT: $(cat "$work/lonely.out" "$work/lonely.err")"

    # The stop at every moment: a signal sent as soon as the replay has opened its input lands
    # anywhere between the open and the wait in poll(), at a different place each time. A stop
    # checked only before a blocking read would leave some of these runs waiting.
    # The signal goes to the replay itself, not to a timeout(1) around it (wait_bounded is the
    # bound): a signal that reaches timeout the moment its child has started can end timeout
    # with status 130 and leave the replay running, unsignalled, until its input ends.
    mkfifo "$work/moment"
    for round in $(seq 20); do
      "$tool" replay "$work/moment" 0 >"$work/moment.out" 2>"$work/moment.err" &
      moment_pid=$!
      exec 5>"$work/moment"  # returns once the replay has opened the FIFO
      [ $((round % 2)) -eq 0 ] && sleep "0.00$((round / 2))"
      if [ $((round % 3)) -eq 0 ]; then kill -TERM "$moment_pid"; else kill -INT "$moment_pid"; fi
      wait_bounded "$moment_pid" || fail "round $round: replay did not end after the signal"
      exec 5>&-
      grep -qx "canhub replay: 0 frames sent, 0 lines skipped, 0 send failures (interrupted)" "$work/moment.out" ||
        fail "round $round: replay stopped without its summary (status $status): $(cat "$work/moment.out" "$work/moment.err")"
    done

    yes "(1700000000.000000) port0 123#11" | timeout -s TERM 1 "$tool" replay --no-timing - 0 >"$work/out" 2>"$work/err"
    grep -Eqx "canhub replay: [0-9]+ frames sent, 0 lines skipped, 0 send failures \(interrupted\)" "$work/out" ||
      fail "replay of an endless pipe did not stop on SIGTERM: $(cat "$work/out" "$work/err")"

    printf '%s\n' '(1.000000) port0 123#11' '(1000.000000) port0 123#22' >"$work/far.log"
    timeout -s INT 1 "$tool" replay "$work/far.log" 0 >"$work/out" 2>"$work/err"
    grep -qx "canhub replay: 1 frames sent, 0 lines skipped, 0 send failures (interrupted)" "$work/out" ||
      fail "replay pausing for a line's time did not stop on SIGINT: $(cat "$work/out" "$work/err")"

    # The wait for a line far ahead is said before it starts, with the line, and a stop ends it.
    timeout -s INT 2 "$tool" replay "$work/jump.log" 0 >"$work/out" 2>"$work/err"
    grep -qx "canhub replay: 1 frames sent, 0 lines skipped, 0 send failures (interrupted)" "$work/out" ||
      fail "replay of a log that jumps ahead, after SIGINT: $(cat "$work/out" "$work/err")"
    grep -q "jump.log:2: the next line is due in 4000000000 s; waiting (--max-gap S caps every gap)" "$work/err" ||
      fail "replay of a log that jumps ahead did not say so: $(cat "$work/err")"

    # As with the replays above, the signal goes to the dump itself: sent to a timeout(1) around
    # it, started in the background where SIGINT is ignored, it reached nobody, and the dump ran
    # to its own 50 s limit with status 0 (its end line now says which ended it).
    "$tool" dump --timeout 50 0 1 >"$work/sigint.out" 2>"$work/sigint.err" &
    pid=$!
    background+=("$pid")
    if wait_for_text "$work/sigint.err" "listening"; then
      kill -INT "$pid"
      wait_bounded "$pid" || fail "dump did not end after SIGINT"
      [ "$status" -eq 0 ] || fail "dump after SIGINT: exit status $status"
      tr -d '\r' <"$work/sigint.err" | tail -n 1 | grep -Eq '^canhub dump: 0 frames received in .* 0 lost; ended by a stop signal$' ||
        fail "dump after SIGINT did not say it ended by the signal: $(cat "$work/sigint.err")"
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

# Waits for the dump that start_dump started, which must end well: reaching its count, its
# time limit, and with no loss to report. A dump that fails otherwise would go unnoticed when
# its output still looks right.
wait_dump() {
  local name="$1" rc=0
  wait "$dump_pid" || rc=$?
  [ "$rc" -eq 0 ] || fail "dump $name ended with exit status $rc: $(cat "$work/$name.err")"
}

bus_checks() {
  # The first crossing decides whether the virtual adapter has a shared bus at all.
  start_dump probe -L --count 3 2
  run send 0 123#11223344 7FF#R 1234#DE.AD.BE.EF
  expect_status 0 "send to the dump"
  wait_dump probe
  if [ ! -s "$work/probe.out" ]; then
    if ! grep -rqs CANHUB_VIRTUAL_BUS "$source_dir/sim"; then
      echo "SKIP: the virtual adapter has no shared bus between processes yet (nothing in sim/ reads"
      echo "CANHUB_VIRTUAL_BUS); a dump cannot see frames another process sends."
      exit 77
    fi
    fail "a dump saw nothing of what another process sent on bus $CANHUB_VIRTUAL_BUS"
    return
  fi
  tr -d '\r' <"$work/probe.err" | tail -n 1 | grep -Eq '^canhub dump: 3 frames received in .* 0 lost; ended at the frame count \(--count\)$' ||
    fail "dump --count 3 did not end with what it received and why it ended: $(cat "$work/probe.err")"
  printf '%s\n' 123#11223344 7FF#R 00001234#DEADBEEF >"$work/want"
  frames_of "$work/probe.out" >"$work/got"
  diff "$work/want" "$work/got" >/dev/null || fail "dump -L saw other frames: $(cat "$work/probe.out")"
  grep -Eqv '^\([0-9]+\.[0-9]{6}\) port2 ' "$work/probe.out" &&
    fail "dump -L lines are not in candump's log form: $(cat "$work/probe.out")"

  # Two ports in one dump: a frame read on one is queued for the other, so each shows it once.
  start_dump fanout --count 4 4 5
  run send 0 321#CAFE 456#R
  expect_status 0 "send to the two-port dump"
  wait_dump fanout
  tr -d '\r' <"$work/fanout.out" >"$work/fanout"
  for line in "  port4  321   [2]  CA FE" "  port5  321   [2]  CA FE" "  port4  456   [0]  remote request" \
              "  port5  456   [0]  remote request"; do
    grep -qxF -- "$line" "$work/fanout" || fail "two-port dump lacks '$line': $(cat "$work/fanout")"
  done

  # Ctrl-C while replay waits for a pipe that stays silent, after a line it has sent: the wait
  # for input is woken (natively by the signal's pipe, on Windows by the console handler's
  # event while a thread of its own waits in the read), and the replay ends with its summary.
  # A FIFO named as the log and a silent standard input; natively the second is sent SIGTERM.
  # Under Wine, SIGINT to the process arrives as the console's Ctrl-C; Wine ends a process on
  # SIGTERM at once, so SIGTERM is checked natively only.
  for form in named stdin; do
    mkfifo "$work/silent-$form"
    exec 4<>"$work/silent-$form"  # a writer that stays, so the pipe never ends by itself
    start_dump "silent-$form" -L --count 1 8
    input="$work/silent-$form"
    [ "$form" = stdin ] && input=-
    if [ -n "$emulator" ]; then
      timeout 60 "$emulator" "$tool" replay --no-timing "$input" 0 <"$work/silent-$form" \
        >"$work/silent-replay.out" 2>"$work/silent-replay.err" &
    else
      timeout 60 "$tool" replay --no-timing "$input" 0 <"$work/silent-$form" \
        >"$work/silent-replay.out" 2>"$work/silent-replay.err" &
    fi
    replay_pid=$!
    background+=("$replay_pid")
    printf '%s\n' "(1700000000.000000) port0 5A5#A5" >&4
    if wait_for_text "$work/silent-$form.out" "5A5#A5"; then
      signal=INT
      [ "$form" = stdin ] && [ -z "$emulator" ] && signal=TERM
      kill -"$signal" "$replay_pid"
      wait_bounded "$replay_pid" || fail "replay of a silent $form pipe did not end after SIG$signal"
      tr -d '\r' <"$work/silent-replay.out" >"$work/out"
      tr -d '\r' <"$work/silent-replay.err" >"$work/err"
      expect_status 0 "replay of a silent $form pipe after SIG$signal"
      grep -qx "canhub replay: 1 frames sent, 0 lines skipped, 0 send failures (interrupted)" "$work/out" ||
        fail "replay of a silent $form pipe after SIG$signal: $(cat "$work/out" "$work/err")"
    else
      fail "the dump never saw the first line of the silent $form pipe: $(cat "$work/silent-replay.err")"
    fi
    wait "$dump_pid"
    exec 4>&-
  done

  start_dump replay -L --count 5 6
  run replay --no-timing "$replay_log" 0
  expect_status 0 "replay --no-timing"
  wait_dump replay
  frames_of "$replay_log" >"$work/want"
  frames_of "$work/replay.out" >"$work/got"
  diff "$work/want" "$work/got" >/dev/null || fail "the replayed log arrived otherwise: $(cat "$work/replay.out")"

  # A log of two ports holds every bus frame twice, once per port. Replayed on one port, or
  # with one interface mapped, it sends each frame once, in that interface's order: a marker
  # sent after it is the fourth frame the next dump sees. The remote request keeps its length.
  # Each port's lines come in the bus's order.
  start_dump pair -L --count 6 8 9
  run send 0 111#01 222#R4 333#
  expect_status 0 "send to the two-port log"
  wait_dump pair
  tr -d '\r' <"$work/pair.out" >"$work/pair.log"
  first=$(head -n 1 "$work/pair.log" | cut -d ' ' -f 2)
  for form in "10" "port9=10"; do
    case "$form" in
      10) interface="$first" ;;
      *) interface="${form%%=*}" ;;
    esac
    grep " $interface " "$work/pair.log" | frames_of /dev/stdin >"$work/want"
    tr '\n' ' ' <"$work/want" | grep -qx "111#01 222#R4 333# " ||
      fail "the two-port log's $interface lines are not the three frames sent: $(cat "$work/pair.log")"
    echo 7FF#FF >>"$work/want"
    start_dump "once-${form/=/-}" -L --count 4 10
    # shellcheck disable=SC2086
    run replay --no-timing "$work/pair.log" ${form}
    expect_status 0 "replay of the two-port log with $form"
    run send 0 7FF#FF
    wait_dump "once-${form/=/-}"
    frames_of "$work/once-${form/=/-}.out" >"$work/got"
    diff "$work/want" "$work/got" >/dev/null ||
      fail "two-port log replayed with $form arrived otherwise: $(cat "$work/once-${form/=/-}.out")"
  done

  # Four ports of one dump reading the adapter at once, while another process sends 1,024
  # numbered frames: every port sees them in the order they were sent.
  # The numbers are written in decimal digits (100#1023), which are hex digits too.
  # Each port's queue holds 99 frames and drops its oldest beyond that, by design; the frames
  # come in batches of 64, each sent once the dump has written every frame before it, so no
  # queue ever holds more than 64, however slowly a port's thread is given the processor. (Sent
  # in 4 batches of 256 at once, a 63-bit frame every 126 us, a thread that waited 12.5 ms lost
  # frames: under Wine on 5 loaded cores ports saw 1,001, 1,002 and 998 of 1,024.)
  start_dump order -L --count 4096 0 1 3 4
  for batch in $(seq 0 15); do
    frames=()
    for n in $(seq $((batch * 64)) $((batch * 64 + 63))); do frames+=("$(printf '100#%04d' "$n")"); done
    run send 7 "${frames[@]}"
    expect_status 0 "send of numbered frames, batch $batch"
    for _ in $(seq 300); do
      [ "$(grep -c ' 100#' "$work/order.out" 2>/dev/null)" -ge $(((batch + 1) * 256)) ] && break
      kill -0 "$dump_pid" 2>/dev/null || break
      sleep 0.1
    done
  done
  wait_dump order
  for port in 0 1 3 4; do
    tr -d '\r' <"$work/order.out" | awk -v want="port$port" '
      $2 == want { n = substr($3, 5) + 0; if (n <= last) back++; last = n; seen++ }
      BEGIN { last = -1 } END { printf "%d %d\n", seen, back }' >"$work/order-$port"
    read -r seen back <"$work/order-$port"
    [ "$seen" -eq 1024 ] && [ "$back" -eq 0 ] ||
      fail "dump of 4 ports: port$port saw $seen of 1024 frames, $back of them out of order"
  done

  # candump's filters and zero-based timestamps: 223 does not pass 100:700.
  start_dump filter -t z --count 2 4,100:700
  run send 0 123#01 223#02 1FF#03
  expect_status 0 "send to the filtered dump"
  wait_dump filter
  tr -d '\r' <"$work/filter.out" >"$work/filter"
  grep -Eq '^\(000\.000000\)   port4  123   \[1\]  01$' "$work/filter" || fail "filtered dump, first line: $(cat "$work/filter")"
  grep -Eq '^\([0-9]{3}\.[0-9]{6}\)   port4  1FF   \[1\]  03$' "$work/filter" || fail "filtered dump, second line: $(cat "$work/filter")"

  # candump's flag bits: the remote flag, the extended flag, an 8-digit identifier.
  start_dump std --count 1 11,123:C00007FF
  std_pid=$dump_pid
  start_dump rtr --count 1 12,40000000:40000000
  rtr_pid=$dump_pid
  start_dump eff --count 1 13,00000923:9FFFFFFF
  run send 0 123#R 923#03 7FF#04 123#01
  expect_status 0 "send to the flag-bit dumps"
  wait_dump eff
  dump_pid=$std_pid wait_dump std
  dump_pid=$rtr_pid wait_dump rtr
  for pair in "std:  port11  123   [1]  01" "rtr:  port12  123   [0]  remote request" "eff:  port13  00000923   [1]  03"; do
    name="${pair%%:*}"
    tr -d '\r' <"$work/$name.out" | grep -qxF -- "${pair#*:}" || fail "dump with flag bits ($name): $(cat "$work/$name.out")"
  done

  # Error frames: a replay puts the adapter statuses they stand for on the bus; a dump -L in
  # another process writes them back as candump's error frames, in their place among the
  # frames, and a dump without -L says them in words on stderr with their timestamp.
  printf '%s\n' '(1.0) port0 123#11' '(1.1) port0 200001C0#0000000000100000' '(1.2) port0 20000084#0030000000080000' \
    '(1.3) port0 20000002#0000000000000000' '(1.4) port0 456#22' >"$work/errors.log"
  start_dump errwords -tz --count 2 15
  words_pid=$dump_pid
  start_dump errlog -L --count 2 14
  run replay --no-timing "$work/errors.log" port0=0
  expect_status 0 "replay of error frames on the bus"
  grep -qx "canhub replay: 2 frames sent, 1 lines skipped, 0 send failures, 2 error frames sent as adapter statuses" \
    "$work/out" || fail "replay of error frames on the bus: $(cat "$work/out" "$work/err")"
  grep -q "first at .*errors.log:4: error frame of classes no adapter status stands for" "$work/err" ||
    fail "replay of error frames: warning $(cat "$work/err")"
  wait_dump errlog
  dump_pid=$words_pid wait_dump errwords
  printf '%s\n' 123#11 200001C0#0000000000100000 20000084#0030000000080000 456#22 >"$work/want"
  frames_of "$work/errlog.out" >"$work/got"
  diff "$work/want" "$work/got" >/dev/null || fail "dump -L of replayed error frames: $(cat "$work/errlog.out")"
  tr -d '\r' <"$work/errwords.err" >"$work/errwords"
  grep -Eq '^canhub dump: \([0-9]{3}\.[0-9]{6}\) port15: bus off; the driver re-initialised the adapter' "$work/errwords" ||
    fail "dump without -L: bus off not said with its timestamp: $(cat "$work/errwords")"
  grep -Eq '^canhub dump: \([0-9]{3}\.[0-9]{6}\) port15: adapter status byte 0x08: heavy bus errors' "$work/errwords" ||
    fail "dump without -L: heavy errors not said with its timestamp: $(cat "$work/errwords")"
  # The dump's own log replays the same way.
  start_dump errback -L --count 2 14
  run replay --no-timing "$work/errlog.out" 14
  expect_status 0 "replay of a dump's error frames"
  wait_dump errback
  frames_of "$work/errback.out" >"$work/got"
  diff "$work/want" "$work/got" >/dev/null || fail "dump -L of a dump's error frames replayed: $(cat "$work/errback.out")"

  # replay -l: the file again from its start, with its own timing.
  start_dump loops -L --count 4 10
  run replay -l 2 "$work/errors.log" port0=0
  expect_status 0 "replay -l 2"
  wait_dump loops
  [ "$(frames_of "$work/loops.out" | grep -c '^123#11$')" -eq 2 ] || fail "replay -l 2: $(cat "$work/loops.out")"

  # any is all 16 ports; every port sees every frame, and the log's lines never go back in time.
  start_dump any -L --count 160 any
  run gen 0 --count 10 --rate 1000 --id 321 --length 1
  expect_status 0 "gen to the dump of any"
  wait_dump any
  for port in $(seq 0 15); do
    seen=$(tr -d '\r' <"$work/any.out" | grep -c " port$port 321#")
    [ "$seen" -eq 10 ] || fail "dump any: port$port saw $seen of 10 frames"
  done
  tr -d '\r()' <"$work/any.out" | awk '{ if ($1 < last) bad++; last = $1 } END { exit bad > 0 }' ||
    fail "dump any: log lines go back in time"

  start_dump gen -L --count 9 7
  run gen 0 --count 9 --rate 1000 --id 2A5 --length 3
  expect_status 0 "gen --count 9 to the dump"
  wait_dump gen
  seen=$(frames_of "$work/gen.out" | grep -Ec '^2A5#[0-9A-F]{6}$')
  [ "$seen" -eq 9 ] || fail "the dump saw $seen of 9 generated frames: $(cat "$work/gen.out")"

  # Asked for more than the bus carries, gen's figure is what the bus carried: never above the
  # 9,009 frames/s that 111 bits a frame allow at 1 Mbit/s (it used to count the frames the
  # transmit queue took ahead of the bus, and said 9,036), up to the measurement's own error.
  # That error, derived: gen counts K frames from a send the full queue held back (read at t0) to
  # its last send (read at t1). The virtual adapter takes a frame only once the one 64 places
  # before it has left, and its frames leave at least 111 us apart. So the held-back send met a
  # frame still due after t0, and the last counted frame, taken before t1, needed the frame K-1
  # places after that one to have left: t1 - t0 > (K-1) x 111 us. Against K x 111 us, that is one
  # frame's time short. A slow send looks held back too (under Wine the first sends are slow), so
  # gen gives the lowest figure of those counted from its first slow sends over 64 frames or
  # more (a window over one frame, from a send slowed near the end, once gave 210.1); when that is one
  # counted from before the queue was full, the frames it adds came no faster than the rest,
  # which shortens the span by less than one frame's time more. Each end is read on a clock that
  # ticks at 1 us or finer (clock_gettime in nanoseconds; QueryPerformanceCounter at 10 MHz under
  # Wine): 2 us more. gen rounds its figure to 0.05. So the figure stays below
  # K / ((K-2) x 111 us - 2 us) + 0.05: 9,015 to 9,020 frames/s for the K of 2,900 to 1,800 of
  # gen's 3,000 frames seen (before: 9,009.4 and 9,011.1 over about 2,930, once in about 20
  # loaded runs, against a bound of 9,009; 9,037.2 over 2,997 under Wine, counted from the third
  # send, which was slow).
  run gen 0 -b 1M --rate 20000 --count 3000 --length 8
  expect_status 0 "gen beyond the bus"
  reached=$(sed -n 's/^canhub gen: \([0-9.]*\) frames\/s reached over \([0-9]*\) frames.*/\1 \2/p' "$work/out")
  echo "$reached" | awk 'NF == 2 && $2 > 2 { exit !($1 <= $2 / (($2 - 2) * 111e-6 - 2e-6) + 0.05) } { exit 1 }' ||
    fail "gen beyond the bus: frames/s reached and frames counted ${reached:-not said} are above what the bus carries: $(cat "$work/out")"
  # A run the transmit queue takes whole, ahead of the bus: the figure is the bus's, about 63
  # frames/s of random length at 5K, never the rate of the sends into the queue (it said
  # "82097.3 frames/s reached"). Said as "reached at most", at most the shortest frames' 5000/47;
  # or, where a send was slow for other reasons (load: gen cannot tell that from a full queue),
  # as the rate over the K frames after that send, whose error is a frame's time at each end: at
  # most K / ((K-2) x 9.4 ms), the shortest frame's time, + 0.05 for gen's rounding (it said
  # "253.4 frames/s reached over 3 frames" under Wine with busy loops on every core).
  run gen 0 -b 5K -r 100000 -n 10
  expect_status 0 "gen of a short run beyond the bus"
  reached=$(sed -n -e 's/^canhub gen: \([0-9.]*\) frames\/s reached at most.*/\1 at-most/p' \
                   -e 's/^canhub gen: \([0-9.]*\) frames\/s reached over \([0-9]*\) frames.*/\1 \2/p' "$work/out")
  echo "$reached" | awk '
    NF == 2 && $2 == "at-most" { exit !($1 <= 5000 / 47) }
    NF == 2 && $2 > 2 { exit !($1 <= $2 / (($2 - 2) * 47 / 5000) + 0.05) }
    { exit 1 }' ||
    fail "gen of a short run beyond the bus reached ${reached:-nothing}: $(cat "$work/out")"

  # A reader that goes away (dump | head -n 1): the next write fails, and the dump closes its
  # ports, says what it could not write and ends with status 1, instead of being killed by
  # SIGPIPE (status 141) without a word.
  mkfifo "$work/gone.pipe"
  head -n 1 <"$work/gone.pipe" >"$work/gone.out" &
  head_pid=$!
  background+=("$head_pid")
  if [ -n "$emulator" ]; then
    timeout 60 "$emulator" "$tool" dump --timeout 20 12 >"$work/gone.pipe" 2>"$work/gone.err.raw" &
  else
    timeout 60 "$tool" dump --timeout 20 12 >"$work/gone.pipe" 2>"$work/gone.err.raw" &
  fi
  gone_pid=$!
  background+=("$gone_pid")
  if wait_for_text "$work/gone.err.raw" "listening"; then
    run send 0 3A1#01
    expect_status 0 "send to the dump whose reader goes"
    wait_bounded "$head_pid" || fail "head never read the dump's first line"
    # The reader has gone; each send is a write the dump cannot make, until it notices.
    for _ in $(seq 50); do
      kill -0 "$gone_pid" 2>/dev/null || break
      run send 0 3A2#02
      sleep 0.1
    done
    wait_bounded "$gone_pid" || fail "the dump whose reader went did not end"
    tr -d '\r' <"$work/gone.err.raw" >"$work/gone.err"
    [ "$status" -eq 1 ] || fail "dump whose reader went: exit status $status, expected 1: $(cat "$work/gone.err")"
    grep -q "the output failed; [0-9]* frames received were not written" "$work/gone.err" ||
      fail "dump whose reader went did not say what it could not write: $(cat "$work/gone.err")"
  else
    fail "the dump for a reader that goes never started listening: $(cat "$work/gone.err.raw")"
  fi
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
