# Phase timing for scripts/setup, scripts/demo, scripts/test and .ci/run
# (sourced, not run). Each phase prints its duration when it ends; with
# HM_PHASE_LOG naming a file, it is also appended there ("<seconds> <name>"),
# so that .ci/run can print every phase of the run together at the end.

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
