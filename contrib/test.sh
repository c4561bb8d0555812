#!/usr/bin/env bash
# Installs what is missing, builds everything with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-test/ (the lock annotations checked, a breach an error) and runs
# every test; then runs the multi-threaded tests under ThreadSanitizer (build-tsan/). Arguments go to
# ctest. Prints how long each phase took, in wall-clock and CPU time (user + system of everything the
# phase ran), so that every change shows what it costs.
# TW_JOBS sets the build and test parallelism (default: the processors this process may use, so
# `taskset -c 0,1 contrib/test.sh` runs as on a two-core machine).
# The ThreadSanitizer tier has two parts. The threaded tests (TSAN_THREADED below) and the concurrency
# functional test always run. The further tests whose code runs on more than one thread
# (TSAN_FURTHER) run when TW_TSAN_FURTHER says so: 1 always, 0 never, auto (default) when the time
# they are expected to take still fits in TW_TIME_BUDGET seconds of the whole run (default 2580,
# 43 minutes). The continuous integration has 45 minutes on a machine that may have two cores.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${TW_JOBS:-$(nproc)}"
tsan_further="${TW_TSAN_FURTHER:-auto}"
time_budget="${TW_TIME_BUDGET:-2580}"

# Objects cached by ccache are shared between clones in different folders.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# A miss then costs the compile alone: without it ccache first runs the preprocessor over the unity
# batch (over a second each) to hash the result. The compiler's dependency list serves instead.
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"

# Phase timing: `phase NAME` closes the running phase and opens the next; the table is printed on
# exit, also when a phase fails.
phase_names=() phase_wall=() phase_cpu=()
phase_current="" phase_start_wall=0 phase_start_cpu=0 run_start_wall=$EPOCHREALTIME
clock_ticks=$(getconf CLK_TCK)
# Sets cpu_ticks to the CPU time (user + system, in clock ticks) of all waited-for child processes
# so far. Read in this shell itself: a subshell would see only its own children.
children_cpu() {
  local stat fields
  read -r stat </proc/$$/stat
  read -r -a fields <<<"${stat##*) }"
  cpu_ticks=$((fields[13] + fields[14]))
}
seconds() { awk -v t="$1" -v hz="$clock_ticks" 'BEGIN { printf "%.1f", t / hz }'; }
phase_close() {
  [ -n "$phase_current" ] || return 0
  children_cpu
  phase_names+=("$phase_current")
  phase_wall+=("$(awk -v a="$phase_start_wall" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')")
  phase_cpu+=("$(seconds $((cpu_ticks - phase_start_cpu)))")
  printf -- '-- %s: %s s wall, %s s CPU\n' "$phase_current" "${phase_wall[-1]}" "${phase_cpu[-1]}"
  phase_current=""
}
phase() {
  phase_close
  children_cpu
  phase_current="$1" phase_start_wall=$EPOCHREALTIME phase_start_cpu=$cpu_ticks
  printf '== %s\n' "$1"
}
phase_report() {
  local rc=$? failed="" i
  set +e
  [ -z "$phase_current" ] || failed="$phase_current"
  phase_close
  printf '\nPhase durations (%s jobs):\n' "$jobs"
  for i in "${!phase_names[@]}"; do
    printf '  %-22s %8s s wall %8s s CPU%s\n' "${phase_names[$i]}" "${phase_wall[$i]}" "${phase_cpu[$i]}" \
      "$([ "$rc" -ne 0 ] && [ "${phase_names[$i]}" = "$failed" ] && echo '  (failed)')"
  done
  children_cpu
  printf '  %-22s %8s s wall %8s s CPU\n' total \
    "$(awk -v a="$run_start_wall" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')" "$(seconds "$cpu_ticks")"
  exit "$rc"
}
trap phase_report EXIT

phase dependencies
contrib/install-deps.sh

# clang compiles the sanitizer trees in about half the time g++ takes, and checks the lock annotations
# (GUARDED_BY, EXCLUSIVE_LOCKS_REQUIRED, ...) while doing so. A tree configured for another compiler
# is set up afresh.
configure() {
  local dir="$1"
  shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:FILEPATH=.*clang++' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_WERROR=ON \
    -DTW_LIB_UNITY=ON -DTW_TEST_PROCESS=group -DTW_COMPILE_TIMES=ON "$@" >/dev/null
}

# Everything is built here, the benchmarks and the libFuzzer program included, so that none of it
# stops compiling unseen; the benchmarks are run by contrib/bench.sh.
phase "sanitizer build"
# Six suites share a test process: a sanitized process takes about half a second of CPU to start,
# more than most suites take to run.
configure build-test -DTW_SANITIZERS=address,undefined -DTW_BUILD_BENCH=ON
cmake --build build-test --parallel "$jobs"
# Where the compile time went (from ninja's log): what a change to the build should look at first.
python3 contrib/build_times.py build-test 20

phase "unit tests"
# handle_sigill: the test files trap on undefined behaviour, and the handler prints where.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:handle_sigill=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
(cd build-test && ctest --output-on-failure --no-tests=error --parallel "$jobs" --timeout 300 "$@")

# The functional tests start the sanitizer build's tarnwickd: a sanitizer report or a leak at exit
# fails the test that stopped the node.
phase "functional tests"
# Two tests per processor: they spend most of their time waiting for a node.
python3 test/functional/test_runner.py --tarnwickd build-test/src/tarnwickd --jobs "$((2 * jobs))"

# Test files whose cases run code on several threads at once: concurrency primitives, the thread
# pools and queues, the notification and message loops, the servers, the index and database threads.
# They always run under ThreadSanitizer. A new file with threaded code joins this list.
TSAN_THREADED='checkqueue|scheduler|/sync_tests|util_threadinterrupt|util_semaphore|util_signalinterrupt'
TSAN_THREADED+='|util_epochguard|validationinterface|node_kernel_notifications|interface_ui|addrman_threads'
TSAN_THREADED+='|i2p_threads|net_loop|net_connman|httpserver|httprpc|rpc_server|txmempool|mempool_persist'
TSAN_THREADED+='|dbwrapper|txdb|banman|blockfilterindex_tests|txindex_tests|coinstatsindex_tests|init_shutdown'
TSAN_THREADED+='|signingprovider|descriptor_keys|wallet_sqlite_threads|wallet_flush|pow_batch|pow_memo|node_import|descriptor_forms'
TSAN_THREADED+='|wallet_chain|index_write_failure|wallet_rpc_encrypt|rpc_blockchain_snapshot_kill|logging_repeatlimit|common_system'
TSAN_THREADED+='|common_run_command|wallet_external_signer_spkm'
# Further test files that start a thread of the node (an index sync, the script checks, the network
# threads) on the way: they run when the budget allows (TW_TSAN_FURTHER).
TSAN_FURTHER='common_args|netbase_reachable|node_timeoffsets|netbase_proxy|fees_tests|blocktreedb'
TSAN_FURTHER+='|blockmanager|i2p_tests|coinstats_tests|validation_chainstatemanager|net_transport|net_node'
TSAN_FURTHER+='|blockstorage|validation_block|mempool_stats|node_context|cli_call|txreconciliation'
TSAN_FURTHER+='|validation_activation|net_local|mapport|torcontrol|validation_acceptance|validation_invalidate'
TSAN_FURTHER+='|validation_mempool_reorg|validation_damage|mempool_accept|net_open|net_added_nodes|net_processing|rpc_control'
TSAN_FURTHER+='|net_seed|validation_snapshot|net_inbound|init_chainstate|cli_driver|rpc_blockchain_control'
TSAN_FURTHER+='|rpc_net|rpc_node|cli_getinfo|interfaces_chain|rpc_mining_template|node_transaction'
TSAN_FURTHER+='|rpc_blockchain_prune|rpc_mempool_manage|rest_tests|rpc_fees|rest_headers_filters|rest_utxo_info'
TSAN_FURTHER+='|mining_interface'
# Single-threaded cases of those files that cost the most under this sanitizer; their threaded
# neighbours run here, and they themselves run under the address sanitizer. The other work kinds of
# the index sync differ from the first only in proof of work, not in threads.
tsan_skip='NetTransportTest.MessageAcrossThreeFrames:NetTransportTest.FramingOnTheWire'
tsan_skip+=':NetTransportTest.BackToBackHandshakeAndMessages:MempoolPersist.KilledDumpLeavesTheOldOrTheNewFile'
tsan_skip+=':BlockStorageTest.GenesisRecordOnDiskAndReadBack:AllWorkKinds/TxIndexWorkKindTest.*/1'
tsan_skip+=':AllWorkKinds/TxIndexWorkKindTest.*/2:AllWorkKinds/TxIndexWorkKindTest.*/3'
# The serving tests share one long chain; only its filter index's sync, at set-up, runs a thread.
tsan_skip+=':PeermanServeTest.*'
# Only the threaded maxmempool case of its file needs this sanitizer; the eviction case fills a pool by hand.
tsan_skip+=':RpcMempoolManage.MaxMempoolBelowUsageEvictsTheCheapestAndRaisesTheFloor'
# The rollback kill cases run one thread in each child; the chain edits beside a dump are the threaded ones.
tsan_skip+=':SnapshotRollbackKillTest.EveryRestartEndsOnTheFullChainWithOnlyItsOwnInvalidBlocks'

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/contrib/tsan-suppressions.txt:${TSAN_OPTIONS:-}"
# Without address randomisation where allowed: some kernels randomise beyond what the sanitizer's
# memory map accepts.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
tsan_ctest() { (cd build-tsan && "${norandom[@]}" ctest --output-on-failure --no-tests=error --parallel "$jobs" --timeout 300 "$@"); }

# The tree's test program holds the files of one test filter at a time; the libraries stay built.
phase "tsan build"
configure build-tsan -DTW_SANITIZERS=thread -DTW_BUILD_BENCH=OFF -DTW_TEST_EXCLUDE="$tsan_skip" \
  -DTW_TEST_FILTER="$TSAN_THREADED"
cmake --build build-tsan --parallel "$jobs" --target test_tarnwick tarnwickd tarnwick-blockgen

phase "tsan tests"
tsan_ctest "$@"
# The concurrency run: sixteen HTTP clients against the sanitized daemon while the chain changes.
"${norandom[@]}" python3 test/functional/test_runner.py --tarnwickd build-tsan/src/tarnwickd feature_tsan_concurrency.py
# UTXO scans, dumps and walks beside mining and PSVT spends, and a stop during each long call; three
# relaying nodes through a reorganisation (transaction relay beside block connection).
"${norandom[@]}" python3 test/functional/test_runner.py --tarnwickd build-tsan/src/tarnwickd feature_tsan_utxo_scans.py \
  feature_utxo_rawtx_multinode.py

# The further files are reckoned at half the address sanitizer's build and unit tests (their test
# files compile again, and their chain set-ups run slowly under this sanitizer); under auto they run
# only when that still fits in the budget.
if [ "$tsan_further" = auto ]; then
  phase_close
  estimate=$(awk -v b="${phase_wall[1]}" -v u="${phase_wall[2]}" 'BEGIN { printf "%d", 0.5 * (b + u) }')
  elapsed=$(awk -v a="$run_start_wall" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", b - a }')
  if [ $((elapsed + estimate)) -le "$time_budget" ]; then
    tsan_further=1
  else
    tsan_further=0
    printf '\nFurther ThreadSanitizer tests skipped: %s s so far and about %s s more would pass the budget of %s s.\n' \
      "$elapsed" "$estimate" "$time_budget"
    printf 'Run them with TW_TSAN_FURTHER=1 %s.\n' "$0"
  fi
fi
if [ "$tsan_further" = 1 ]; then
  phase "tsan further build"
  configure build-tsan -DTW_TEST_FILTER="$TSAN_FURTHER"
  cmake --build build-tsan --parallel "$jobs" --target test_tarnwick
  phase "tsan further tests"
  tsan_ctest "$@"
fi

# Later phases open with `phase NAME` here.
phase_close
