#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one on its committed seed corpus.
#   fuzz/run.sh [RUNS] [SECONDS] [JOBS]   (defaults: 20000 runs, at most 60 s, 1 job)
# With JOBS > 1 every job makes RUNS runs, in parallel. New inputs go to
# fuzz/out/<target>/, never into the committed corpus. A crash, leak, timeout or
# sanitizer report fails the script and leaves its input in fuzz/out/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20000}
secs=${2:-60}
jobs=${3:-1}
build=${FUZZ_BUILD:-build-fuzz}

CXX=${FUZZ_CXX:-clang++} cmake -S . -B "$build" -DZV_FUZZ=ON -DZV_TESTS=OFF -DZV_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

# A count read from the input may ask for a large array that is never touched; the
# programs report an allocation that fails as their own failure, so let it fail.
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024
root=$(pwd)
status=0
for target in "$(cd "$build" && pwd)"/bin/fuzz_*; do
  name=$(basename "$target")
  out=$root/fuzz/out/$name
  rm -rf "$out"
  mkdir -p "$out/corpus"
  echo "== $name"
  # Paths are absolute: some targets change their working directory.
  set +e
  (cd "$out" && "$target" -seed=1 -runs="$runs" -max_total_time="$secs" -jobs="$jobs" -workers="$jobs" \
     -max_len=4096 -timeout=10 -rss_limit_mb=2560 -malloc_limit_mb=1000000 -print_final_stats=1 \
     -close_fd_mask=3 -artifact_prefix="$out/" "$out/corpus" "$root/fuzz/corpus/$name" > "$out/log" 2>&1)
  rc=$?
  set -e
  logs=("$out/log")
  [ "$jobs" -gt 1 ] && logs=("$out"/fuzz-*.log)
  cat "${logs[@]}" 2>/dev/null | grep -E '^#[0-9]+.*DONE|stat::number_of_executed_units|ERROR|SUMMARY' || true
  if [ $rc -ne 0 ] || ls "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-* >/dev/null 2>&1; then
    echo "$name: FAILED (see $out)"
    status=1
  fi
done
exit $status
