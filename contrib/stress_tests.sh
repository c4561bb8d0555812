#!/usr/bin/env bash
# Runs chosen tests over and over, many at once on few cores, to bring out the tests that fail only
# now and then (a race, a timing assumption, a shared file or port). Not run by CI.
#
#   contrib/stress_tests.sh [OPTIONS] unit [GTEST_FILTER]
#   contrib/stress_tests.sh [OPTIONS] functional [TEST.py ...]
#
# unit: the unit tests the GoogleTest filter selects (default: all) run ROUNDS times. Each round's
# suites are split into processes of GROUP suites, and PARALLEL processes run at once, so a round's
# processes overlap each other and the next round's; every process shuffles its tests with a seed of
# its own. functional: the functional tests named (default: all) run ROUNDS times, one round after
# the other, each round through test/functional/test_runner.py with PARALLEL tests at once.
# Every failure is printed as it happens, with its output and what repeats it (round, seed and
# command), and the run ends with a count per failed test; the exit status is 0 only without failure.
#
# Options:
#   --rounds K      rounds (default: 20 unit, 5 functional)
#   --parallel P    processes at once (default: 3 per CPU for unit tests, 2 per CPU for functional)
#   --cpus LIST     CPUs to run on, a taskset list (default: those this process may use)
#   --build DIR     build tree (default: build-test, the sanitizer tree of contrib/test.sh)
#   --group N       unit suites per process (default 6, as contrib/test.sh runs them)
#   --timeout S     seconds a unit suite (so N*S a process) or a functional test may take (default 300
#                   for a unit suite, 600 for a functional test, as the test script allows them)
#   --seed N        first shuffle seed (default: from the clock); process j of the run uses N + j
#   --logs DIR      where the outputs of failed runs are kept (default: a new temporary directory)
#
# Example: the threaded suites, 20 rounds, three processes per core on cores 0 and 1:
#   contrib/stress_tests.sh --cpus 0,1 unit 'Net*:ValidationInterface*:Scheduler*:Http*'
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '/^#   contrib/,/^#   --logs/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

rounds="" parallel="" cpus="" build="build-test" group=6 timeout="" seed="" logs=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --parallel) parallel="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --group) group="$2"; shift 2 ;;
    --timeout) timeout="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --logs) logs="$2"; shift 2 ;;
    -h|--help) usage ;;
    --*) echo "unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage
mode="$1"
shift
for n in "$group" ${timeout:+"$timeout"} ${rounds:+"$rounds"} ${parallel:+"$parallel"} ${seed:+"$seed"}; do
  if ! [[ "$n" =~ ^[0-9]+$ ]] || [ "$n" -eq 0 ]; then echo "not a positive number: $n" >&2; exit 2; fi
done

if [ -z "$cpus" ]; then
  cpus=$(taskset -pc $$ | sed 's/.*: //')
fi
# The number of CPUs in the list, ranges counted out.
ncpus=$(awk -v list="$cpus" 'BEGIN {
  n = split(list, parts, ","); c = 0
  for (i = 1; i <= n; i++) { if (split(parts[i], r, "-") == 2) c += r[2] - r[1] + 1; else c++ }
  print c }')
run=(taskset -c "$cpus")
build=$(cd "$build" && pwd)
logs="${logs:-$(mktemp -d /tmp/tw_stress.XXXXXX)}"
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)
: >"$logs/failures"
seed="${seed:-$(($(date +%s) % 99999 + 1))}"

# One failure report at a time, also from processes running side by side.
report() { flock "$logs/lock" cat; }

# Options as contrib/test.sh sets them: a sanitizer report fails the process that made it.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:handle_sigill=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/contrib/tsan-suppressions.txt:${TSAN_OPTIONS:-}"
if grep -q '^TW_SANITIZERS:STRING=.*thread' "$build/CMakeCache.txt" 2>/dev/null &&
  setarch "$(uname -m)" -R true 2>/dev/null; then
  run+=(setarch "$(uname -m)" -R)
fi

# The failed tests of a unit test process's output, one a line: the name, a tab, how it ended;
# then, after a line "=== output", each one's output from its start to its end (to the end of the
# output when it never ended: a crash or a time-out).
failed_tests() {
  awk -v how="$2" '
    { line[NR] = $0 }
    /^\[ RUN      \] / { cur = $4; from = NR; next }
    /^\[       OK \] / && $4 == cur { cur = "" }
    /^\[  FAILED  \] / && $4 == cur && cur != "" { names[++n] = cur "\tfailed"; a[n] = from; b[n] = NR; cur = "" }
    END {
      if (cur != "") { names[++n] = cur "\t" how; a[n] = from; b[n] = NR }
      if (n == 0) { names[++n] = "(process)\t" how; a[n] = 1; b[n] = NR }
      for (i = 1; i <= n; i++) print names[i]
      print "=== output"
      for (i = 1; i <= n; i++) for (j = a[i]; j <= b[i]; j++) print line[j]
    }' "$1"
}

# Runs one unit test process: job number, round, seed, number of suites, then the test names.
unit_job() {
  local job="$1" round="$2" seed="$3" nsuites="$4" names rc out how report_text
  shift 4
  names=$(IFS=:; echo "$*")
  out="$logs/unit-$job.log"
  local cmd=("${run[@]}" "$program" "--gtest_filter=$names" --gtest_shuffle "--gtest_random_seed=$seed")
  rc=0
  # In a shell of its own (not exec'd), whose note of a crash goes to the log, not to this output.
  bash -c 'cd "$1" && shift && timeout -k 30 "$@"; exit $?' _ "$build/src/test" "$((timeout * nsuites))" "${cmd[@]}" \
    >"$out" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then
    rm -f "$out"
    return 0
  fi
  how="exit $rc"
  [ "$rc" -ne 124 ] || how="timed out"
  report_text=$(failed_tests "$out" "$how")
  {
    printf '\n=== FAILED in round %s, process %s, seed %s (%s):\n' "$round" "$job" "$seed" "$how"
    sed '/^=== output$/q' <<<"$report_text" | sed $'$d; s/^/  /; s/\t/: /'
    printf 'Repeat: (cd %q && %s)\n' "$build/src/test" "${cmd[*]@Q}"
    printf -- '--- output of the failed tests (all of it in %s)\n' "$out"
    sed '1,/^=== output$/d' <<<"$report_text" | tail -n 400
    printf -- '--- end of output\n'
  } | report
  sed '/^=== output$/q' <<<"$report_text" | sed '$d' | awk -F'\t' -v at="round $round, seed $seed" '{ print $1 "\t" at " (" $2 ")" }' >>"$logs/failures"
}

run_unit() {
  local filter="${1:-*}" tests=() suites=() suite="" line name
  program="$build/src/test/test_tarnwick"
  [ -x "$program" ] || { echo "no test program at $program" >&2; exit 1; }
  rounds="${rounds:-20}" parallel="${parallel:-$((3 * ncpus))}" timeout="${timeout:-300}"
  # The selected tests by suite, in the program's order, the full names in one line per suite.
  while IFS= read -r line; do
    if [[ "$line" =~ ^([^ ]+)\.(\ +#.*)?$ ]]; then
      suite="${BASH_REMATCH[1]}"
      suites+=("$suite") tests+=("")
    elif [[ -n "$suite" && "$line" =~ ^\ \ ([^ ]+) ]]; then
      name="${BASH_REMATCH[1]}"
      # Disabled tests do not run unless asked for, not even when named.
      [[ "$suite" =~ (^|/)DISABLED_ || "$name" =~ ^DISABLED_ ]] || tests[-1]+="$suite.$name "
    fi
  done < <("$program" --gtest_list_tests "--gtest_filter=$filter")
  local -a chunks=() sizes=()
  local i=0 chunk="" size=0
  for i in "${!suites[@]}"; do
    [ -n "${tests[$i]}" ] || continue
    chunk+="${tests[$i]}" size=$((size + 1))
    if [ "$size" -ge "$group" ]; then chunks+=("$chunk") sizes+=("$size") chunk="" size=0; fi
  done
  [ -z "$chunk" ] || { chunks+=("$chunk") sizes+=("$size"); }
  [ "${#chunks[@]}" -gt 0 ] || { echo "no test matches $filter" >&2; exit 1; }
  local nsuites=0
  for size in "${sizes[@]}"; do nsuites=$((nsuites + size)); done
  printf 'Unit tests %s: %s suites in %s processes per round, %s rounds, %s at once on CPUs %s; seeds from %s; logs in %s\n' \
    "$filter" "$nsuites" "${#chunks[@]}" "$rounds" "$parallel" "$cpus" "$seed" "$logs"
  local job=0 round running=0 c
  for round in $(seq 1 "$rounds"); do
    for c in "${!chunks[@]}"; do
      while [ "$running" -ge "$parallel" ]; do wait -n || true; running=$((running - 1)); done
      # shellcheck disable=SC2086 # the chunk is a list of test names
      unit_job "$job" "$round" "$(((seed + job - 1) % 99999 + 1))" "${sizes[$c]}" ${chunks[$c]} &
      job=$((job + 1)) running=$((running + 1))
    done
    printf '  round %s started (%s processes so far, %s failed tests so far)\n' "$round" "$job" "$(wc -l <"$logs/failures")" | report
  done
  wait
  runs="$job processes, $((rounds * nsuites)) suite runs"
}

run_functional() {
  rounds="${rounds:-5}" parallel="${parallel:-$((2 * ncpus))}" timeout="${timeout:-600}"
  local round out rc
  printf 'Functional tests %s: %s rounds, %s at once on CPUs %s; logs in %s\n' \
    "${*:-(all)}" "$rounds" "$parallel" "$cpus" "$logs"
  for round in $(seq 1 "$rounds"); do
    out="$logs/functional-$round.log"
    rc=0
    "${run[@]}" python3 test/functional/test_runner.py --tarnwickd "$build/src/tarnwickd" --jobs "$parallel" \
      --timeout "$timeout" --tmpdir "$logs/functional-$round" "$@" >"$out" 2>&1 || rc=$?
    printf '  round %s: %s\n' "$round" "$(tail -n 1 "$out")"
    [ "$rc" -ne 0 ] || { rm -rf "$out" "$logs/functional-$round"; continue; }
    # The runner prints a failed test's output after its FAILED line, up to the next test's line.
    awk -v round="$round" '
      /^  (passed|FAILED)  / || /^[0-9]+ passed, / { show = 0 }
      /^  FAILED  / { show = 1; print "\n=== FAILED in round " round ":" }
      show { print }' "$out"
    sed -n "s/^  FAILED  \([^ ]*\) .*/\1\tround $round/p" "$out" >>"$logs/failures"
    grep -q '^  FAILED  ' "$out" || printf '(runner)\tround %s (exit %s)\n' "$round" "$rc" >>"$logs/failures"
  done
  runs="$rounds rounds"
}

case "$mode" in
  unit) run_unit "$@" ;;
  functional) run_functional "$@" ;;
  *) usage ;;
esac

if [ ! -s "$logs/failures" ]; then
  printf '\nNo failure in %s.\n' "$runs"
  rm -f "$logs/failures" "$logs/lock"
  rmdir "$logs" 2>/dev/null || true
  exit 0
fi
printf '\nFailures in %s (test: times failed; when):\n' "$runs"
awk -F'\t' '{ n[$1]++; at[$1] = at[$1] (at[$1] ? "; " : "") $2 } END { for (t in n) print "  " t ": " n[t] "x: " at[t] }' \
  "$logs/failures" | sort
exit 1
