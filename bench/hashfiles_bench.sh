#!/usr/bin/env bash
# hashFiles('**') over a generated tree against sha256sum of the same files (sorted list, one
# process), measured in the same run. Prints both times and the ratio; the target is <= 1.30.
#
#   bench/hashfiles_bench.sh [files] [megabytes] [runs]
set -euo pipefail

FILES=${1:-10000}
MEGABYTES=${2:-200}
RUNS=${3:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${VRK_BENCH_BUILD:-$ROOT/build-bench}
WORK=$(mktemp -d /tmp/vrk-hashfiles-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# g++ 12 at -O3 reports a false -Wrestrict inside std::string copies; it is not ours to fix here.
build() { "$@" >"$WORK/build.log" 2>&1 || { cat "$WORK/build.log" >&2; exit 1; }; }
build cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRK_TESTS=OFF \
  -DCMAKE_CXX_FLAGS=-Wno-restrict
build cmake --build "$BUILD" --target vrk_pipeline
c++ -std=c++23 -O2 -Wall -Wextra -Werror -I"$ROOT/src" "$ROOT/bench/hashfiles_driver.cpp" \
  "$BUILD/libvrk_pipeline.a" "$BUILD/libvrk_base.a" -lcrypto -lfmt -lpthread -o "$WORK/driver"

TREE=$WORK/tree
mkdir -p "$TREE"
"$WORK/driver" gen "$TREE" "$FILES" "$MEGABYTES"

cd "$TREE"
mapfile -d '' LIST < <(find . -type f -printf '%P\0' | LC_ALL=C sort -z)
now() { date +%s.%N; }

# Warm the page cache for both sides.
sha256sum -- "${LIST[@]}" >/dev/null
"$WORK/driver" hash "$TREE" 1 >/dev/null

vrk_times=()
sum_times=()
for ((i = 0; i < RUNS; i++)); do
  # Both sides are timed from outside, process start included.
  start=$(now)
  "$WORK/driver" hash "$TREE" 1 >/dev/null
  end=$(now)
  vrk_times+=("$(echo "$start $end" | awk '{printf "%.6f", $2 - $1}')")
  start=$(now)
  sha256sum -- "${LIST[@]}" >/dev/null
  end=$(now)
  sum_times+=("$(echo "$start $end" | awk '{printf "%.6f", $2 - $1}')")
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
VRK=$(median "${vrk_times[@]}")
SUM=$(median "${sum_times[@]}")
BYTES=$(find . -type f -printf '%s\n' | awk '{s += $1} END {print s}')

echo "tree: ${#LIST[@]} files, $(awk -v b="$BYTES" 'BEGIN {printf "%.1f", b / 1048576}') MB, median of $RUNS runs"
echo "vrk hashFiles('**'): ${VRK}s"
echo "sha256sum (sorted, one process): ${SUM}s"
awk -v v="$VRK" -v s="$SUM" 'BEGIN {printf "ratio vrk/sha256sum: %.2f (target <= 1.30)\n", v / s}'
