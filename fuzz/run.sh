#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one on its committed seed corpus.
#   fuzz/run.sh [RUNS] [SECONDS]   (defaults: 20000 runs, at most 60 s per target)
# New inputs go to fuzz/out/<target>/, never into the committed corpus. A crash, leak
# or sanitizer report fails the script and leaves its input in fuzz/out/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20000}
secs=${2:-60}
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
  mkdir -p "fuzz/out/$name" "fuzz/corpus/$name"
  echo "== $name"
  if ! (cd "fuzz/out/$name" && "$target" -seed=1 -runs="$runs" -max_total_time="$secs" \
          -max_len=4096 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1000000 -print_final_stats=1 -close_fd_mask=3 \
          . "$root/fuzz/corpus/$name" 2>&1 | grep -E 'stat::number_of_executed_units|cov:|ERROR|SUMMARY|Test unit written' | tail -5); then
    :
  fi
  if ls "fuzz/out/$name"/crash-* "fuzz/out/$name"/leak-* "fuzz/out/$name"/timeout-* >/dev/null 2>&1; then
    echo "$name: FAILED (see fuzz/out/$name)"
    status=1
  fi
done
exit $status
