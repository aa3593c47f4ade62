#!/usr/bin/env bash
# `canhub bus` end to end: servers started by hand (bus serve) are each listed by bus list,
# however many run, and bus stop ends each; what serve and stop refuse. Parallel tests run
# servers of their own, so only the buses of this run's prefix are counted.
#   bus_e2e.sh EMULATOR CANHUB COUNT
# EMULATOR is empty natively, or build/win64/wine-run.sh for the Windows build. COUNT servers run
# at once: more than a listing once held (64).
set -u
emulator="$1"
tool="$2"
count="$3"

# shellcheck source=tests/tool_test_lib.sh
source "$(dirname "$0")/tool_test_lib.sh"

prefix="bus-e2e-$$-$RANDOM"

# The lines of bus list for this run's buses, in $work/ours; their number in $listed.
list_ours() {
  run bus list
  expect_status 0 "bus list"
  grep "^$prefix-" "$work/out" >"$work/ours"
  listed=$(wc -l <"$work/ours")
}

# Waits (at most 60 s) until bus list shows this many of this run's buses.
wait_listed() {
  local want="$1"
  for _ in $(seq 300); do
    list_ours
    [ "$listed" -eq "$want" ] && return 0
    sleep 0.2
  done
  return 1
}

# Each server runs in the background under a limit past the whole test's (ctest's 300 s), so
# that a slow run of the test never sees its servers end by their limit.
declare -A serving
for i in $(seq "$count"); do
  tool_run 280 bus serve "$prefix-$i" >"$work/serve-$i.out" 2>"$work/serve-$i.err" &
  serving[$i]=$!
  background+=("$!")
done
wait_listed "$count" || fail "bus list showed $listed of the $count servers: $(cat "$work/out")"
# Each line: the bus, its server's pid and the processes on it (none: nobody joined).
bad_lines=$(grep -Evc "^$prefix-[0-9]+ +pid [0-9]+ +0 processes$" "$work/ours")
[ "$bad_lines" -eq 0 ] || fail "bus list lines: $(cat "$work/ours")"
for i in $(seq "$count"); do
  grep -q "^$prefix-$i " "$work/ours" && continue
  alive=no
  kill -0 "${serving[$i]}" 2>/dev/null && alive=yes
  fail "bus list left out $prefix-$i (its serve running: $alive; it said: $(tr -d '\r' <"$work/serve-$i.err"))"
done

# A second server of a bus that has one is refused, and the first one goes on.
run bus serve "$prefix-1"
expect_status 1 "a second server of a bus"
grep -q "another server holds the bus \"$prefix-1\" already" "$work/err" ||
  fail "a second server of a bus said: $(cat "$work/err")"

# The refusals, each with its status.
while IFS='|' read -r want what args; do
  # shellcheck disable=SC2086
  run bus $args
  expect_status "$want" "$what"
  grep -q "canhub bus" "$work/err" || fail "$what said nothing on stderr: $(cat "$work/out")"
done <<EOF
1|stop of a bus nobody serves|stop $prefix-none
2|a name that is no bus name|stop bad.name
2|serve without a name|serve
2|list with a name|list $prefix-1
2|an unknown action|start $prefix-1
EOF

# stop ends each server (its serve ends with status 0), and the list goes down with them.
for i in $(seq "$count"); do
  run bus stop "$prefix-$i"
  expect_status 0 "bus stop $prefix-$i"
  wait_bounded "${serving[$i]}" || fail "the server of $prefix-$i did not end after bus stop"
  [ "$status" -eq 0 ] || fail "the server of $prefix-$i ended with status $status after bus stop"
done
wait_listed 0 || fail "bus list still shows $listed of this run's buses after every stop: $(cat "$work/ours")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "bus_e2e: $count servers listed and stopped"
