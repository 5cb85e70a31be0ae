# Phase timing for scripts/setup, scripts/demo, scripts/test and .ci/run,
# and phases that run alongside others (sourced, not run). Each phase
# prints its duration when it ends; with HM_PHASE_LOG naming a file, it is
# also appended there ("<seconds> <name>"), so that .ci/run can print every
# phase of the run together at the end.

# phase_run <name> <command...>: runs the command as one phase; its status.
phase_run() {
  local name=$1; shift
  local start=$SECONDS rc=0
  echo "==== $name"
  "$@" || rc=$?
  local took=$((SECONDS - start))
  if [ $rc -eq 0 ]; then
    echo "==== $name: passed ($took s)"
  else
    echo "==== $name: FAILED ($took s)"
  fi
  if [ -n "${HM_PHASE_LOG:-}" ]; then
    echo "$took $name$([ $rc -eq 0 ] || echo ' (FAILED)')" >>"$HM_PHASE_LOG"
  fi
  return $rc
}

# phase_summary <file>: the phases of the file with their minutes.
phase_summary() {
  local file=$1 took name total=0
  [ -s "$file" ] || return 0
  echo "==== phases"
  while read -r took name; do
    printf '  %-34s %5d s  (%d min %02d s)\n' "$name" "$took" $((took / 60)) $((took % 60))
    total=$((total + took))
  done <"$file"
  printf '  %-34s %5d s  (%d min %02d s)\n' "all phases" "$total" $((total / 60)) $((total % 60))
}

# slowest_tests <ctest output file> [count]: the slowest tests of a ctest
# run, from its result lines ("  3/950 Test  #12: name .....   Passed   3.21 sec").
slowest_tests() {
  local file=$1 count=${2:-10}
  sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec.*$/\2 \1/p' "$file" |
    sort -rn | head -n "$count" | awk '{ printf "  %8.2f s  %s\n", $1, $2 }'
}

# at_idle_priority: the calling (sub)shell and all it starts from now on
# run only on processors nothing else wants (SCHED_IDLE), so that a build
# or a fuzz run alongside a test pass (or the demonstration) never holds a
# test off a processor.
at_idle_priority() {
  chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
}

# alongside <command...>: runs the command (a phase, mostly) in the
# background at idle priority, its output kept for later; its pid goes to
# $alongside_pid and its output file to $alongside_out.
alongside() {
  alongside_out=$(mktemp /tmp/hexmoor-alongside.XXXXXX)
  ( at_idle_priority; "$@" ) >"$alongside_out" 2>&1 &
  alongside_pid=$!
}

# finish <pid> <output file>: waits for a background command, prints its
# output in one piece; its status.
finish() {
  local rc=0
  wait "$1" || rc=$?
  cat "$2"
  rm -f "$2"
  return $rc
}
