# What the host tool's end-to-end scripts share (tool_e2e.sh, tool_view.sh, fault_e2e.sh):
# a work folder removed at exit together with every background process they started, failures
# counted, and the tool run natively or under Wine with a time limit. Sourced, after the script
# has set $emulator (empty natively, or build/win64/wine-run.sh) and $tool.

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

# The tool under the given time limit in seconds: tool_run SECONDS ARGS...
tool_run() {
  local limit="$1"
  shift
  if [ -n "$emulator" ]; then
    timeout "$limit" "$emulator" "$tool" "$@"
  else
    timeout "$limit" "$tool" "$@"
  fi
}

# Runs the tool with a time limit; stdout and stderr go to $work/out and $work/err with any
# carriage returns of the Windows console removed; the exit status is left in $status.
run() {
  tool_run 60 "$@" >"$work/out.raw" 2>"$work/err.raw"
  status=$?
  tr -d '\r' <"$work/out.raw" >"$work/out"
  tr -d '\r' <"$work/err.raw" >"$work/err"
}

# Starts the tool in the background with output to $work/NAME.out and $work/NAME.err; its pid
# (that of the time limit around it) is left in $pid.
start() {
  local name="$1"
  shift
  # Emptied here, before the child starts: its own redirection happens only once it runs, and a
  # wait for a line in the file must not find the line of an earlier process of the same name.
  : >"$work/$name.out"
  : >"$work/$name.err"
  tool_run 90 "$@" >"$work/$name.out" 2>"$work/$name.err" &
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

# Waits (at most 60 s) for a background process to end and leaves its exit status in $status;
# one that does not end is stopped, and its status is 255.
wait_bounded() {
  local pid="$1"
  for _ in $(seq 600); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      status=$?
      return 0
    fi
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  status=255
  return 1
}

expect_status() {
  local want="$1" what="$2"
  [ "$status" -eq "$want" ] || fail "$what: exit status $status, expected $want (stderr: $(cat "$work/err"))"
}
