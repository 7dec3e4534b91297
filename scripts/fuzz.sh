#!/usr/bin/env bash
# The libFuzzer targets of fuzz/, built with clang in their own build folder.
#
#   fuzz.sh build                  configure and build them (build-fuzz/)
#   fuzz.sh ci [SECONDS]           each target SECONDS (20) from its committed corpus; fails on any
#                                  crash, sanitizer report, leak, time-out or memory blow-up
#   fuzz.sh run SECONDS [NAME...]  long runs (all targets when none is named); new corpus entries
#                                  are kept in build-fuzz/corpus/NAME for the next run, findings go
#                                  to build-fuzz/findings/NAME
#   fuzz.sh coverage [NAME...]     line and branch coverage of our sources reached by the committed
#                                  and kept corpus (a coverage build in build-fuzz-cov/; llvm-cov)
#   fuzz.sh merge NAME             adds to fuzz/NAME/corpus the kept entries that reach new
#                                  coverage (review before committing)
#
# FUZZ_JOBS caps the targets run at once (default: the number of cores);
# FUZZ_BUILD_DIR moves the build folder; FUZZ_FLAGS adds libFuzzer flags (for
# example -use_value_profile=1).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${FUZZ_JOBS:-$(nproc)}"

# Leaks count as findings here, whatever the other test runs chose.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

targets() {
  local dir
  for dir in "$root"/fuzz/*/; do
    [ -f "$dir/$(basename "$dir").cpp" ] && basename "$dir"
  done
}

build_all() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DORVANE_FUZZ=ON -DORVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target fuzzers
}

# max_len NAME: the longest input a target is given, enough for the largest
# input the program itself takes there (libFuzzer would otherwise stay near the
# size of the longest seed).
max_len() {
  case "$1" in
    handoff) echo 4096 ;;                     # the listener's single read
    navolet) echo $((4 + 1048576)) ;;         # the length prefix and a 1 MiB message
    update) echo $((1048576 + 512)) ;;        # two version lines and a 1 MiB manifest
    state) echo 1048576 ;;                    # a history of some thousands of records
    video) echo 262144 ;;                     # several lines past the 64 KiB a line may hold
    response_headers) echo 307200 ;;          # the 300 KiB of headers libcurl takes at most
    links) echo 65536 ;;                      # a pasted link has no bound; hand-offs stay under 4 KiB
    *) echo 4096 ;;
  esac
}

# run_one NAME SECONDS WORK_CORPUS: new entries go to WORK_CORPUS, the committed
# corpus is only read. Writes build/logs/NAME.log and build/logs/NAME.rc.
run_one() {
  local name="$1" seconds="$2" work="$3"
  local findings="$build/findings/$name" log="$build/logs/$name.log"
  local dict=()
  [ -f "$root/fuzz/$name/$name.dict" ] && dict=(-dict="$root/fuzz/$name/$name.dict")
  mkdir -p "$work" "$findings"
  local rc=0
  # One input past 30 s is a hang even on a loaded machine; the outer limit
  # catches a target that hangs outside libFuzzer's own watch.
  (cd "$findings" && timeout -k 10 "$((seconds + 120))" "$build/bin/fuzz_$name" -max_total_time="$seconds" \
    -timeout=30 -rss_limit_mb=2048 -max_len="$(max_len "$name")" -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" ${FUZZ_FLAGS:-} "$work" \
    "$root/fuzz/$name/corpus") \
    >"$log" 2>&1 || rc=$?
  echo "$rc" >"$build/logs/$name.rc"
}

# summary NAME: one line of figures from a finished run's log.
summary() {
  local name="$1" log="$build/logs/$1.log" rc
  rc="$(cat "$build/logs/$name.rc")"
  local runs rate cov ft corp
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
  ft="$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
  corp="$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
  if [ "$rc" -eq 0 ]; then
    printf '%-18s ok      %10s runs %8s exec/s  cov %5s  ft %6s  corpus %5s\n' \
      "$name" "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}"
  else
    printf '%-18s FAILED (exit %s), log %s, findings in %s\n' "$name" "$rc" "$log" "$build/findings/$name"
  fi
}

# run_all SECONDS KEEP NAME...: runs the targets, FUZZ_JOBS at a time; KEEP=1
# keeps the new corpus entries. Fails when any target failed.
run_all() {
  local seconds="$1" keep="$2"
  shift 2
  mkdir -p "$build/logs"
  local scratch
  scratch="$(mktemp -d)"
  local name work
  for name in "$@"; do
    [ -x "$build/bin/fuzz_$name" ] || { echo "no target fuzz_$name (run: fuzz.sh build)" >&2; exit 2; }
    rm -f "$build/logs/$name.rc"
    if [ "$keep" = 1 ]; then work="$build/corpus/$name"; else work="$scratch/$name"; fi
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_one "$name" "$seconds" "$work" &
  done
  wait
  rm -rf "$scratch"
  local failed=0
  for name in "$@"; do
    summary "$name"
    if [ "$(cat "$build/logs/$name.rc")" -ne 0 ]; then
      failed=1
      grep -E -A12 '^==[0-9]+==ERROR|check failed|^SUMMARY|ALARM|out-of-memory|Test unit written' \
        "$build/logs/$name.log" | head -60 || true
    fi
  done
  return "$failed"
}

# coverage NAME...: replays each target's corpus in a build with source-based
# coverage and prints the files of ours it reached.
coverage() {
  local cov="${build}-cov" name
  cmake -S "$root" -B "$cov" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DORVANE_FUZZ=ON -DORVANE_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
  cmake --build "$cov" -j "$(nproc)" --target fuzzers >/dev/null
  for name in "$@"; do
    local dirs=("$root/fuzz/$name/corpus")
    [ -d "$build/corpus/$name" ] && dirs+=("$build/corpus/$name")
    rm -f "$cov/$name".prof*
    LLVM_PROFILE_FILE="$cov/$name.profraw" "$cov/bin/fuzz_$name" -runs=0 "${dirs[@]}" >/dev/null 2>&1 || true
    llvm-profdata merge -sparse "$cov/$name.profraw" -o "$cov/$name.profdata"
    echo "== $name ($(find "${dirs[@]}" -type f | wc -l) inputs)"
    # Our files the target reached; headers and the library's code left out.
    llvm-cov report "$cov/bin/fuzz_$name" -instr-profile="$cov/$name.profdata" \
      -ignore-filename-regex='(^/usr/|/fuzz/|_autogen/|\.h$)' -show-region-summary=false \
      -show-instantiation-summary=false |
      awk 'NR <= 2 || ($1 != "TOTAL" && $1 !~ /^-/ && $4 != "0.00%" && $2 != "0")' |
      sed "s|$root/||"
  done
}

command="${1:-}"
[ $# -gt 0 ] && shift
case "$command" in
  build) build_all ;;
  ci)
    build_all
    mapfile -t all < <(targets)
    run_all "${1:-20}" 0 "${all[@]}"
    ;;
  run)
    [ $# -ge 1 ] || { echo "usage: fuzz.sh run SECONDS [NAME...]" >&2; exit 2; }
    seconds="$1"
    shift
    if [ $# -eq 0 ]; then mapfile -t names < <(targets); else names=("$@"); fi
    build_all
    run_all "$seconds" 1 "${names[@]}"
    ;;
  coverage)
    if [ $# -eq 0 ]; then mapfile -t names < <(targets); else names=("$@"); fi
    coverage "${names[@]}"
    ;;
  merge)
    [ $# -eq 1 ] || { echo "usage: fuzz.sh merge NAME" >&2; exit 2; }
    "$build/bin/fuzz_$1" -merge=1 "$root/fuzz/$1/corpus" "$build/corpus/$1"
    echo "fuzz/$1/corpus: $(find "$root/fuzz/$1/corpus" -type f | wc -l) entries"
    ;;
  *)
    sed -n '2,/^set /p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
