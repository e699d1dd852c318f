#!/usr/bin/env bash
# Snapshot capture against sha256sum over the same files, measured in the same run.
#
# Generates a source-like tree (default 10,000 files, 200 MB) under /tmp, then for several rounds
# times, as whole processes with a warm page cache:
#   - sha256sum over the sorted file list (one process),
#   - a first capture into an empty data folder (every blob is new),
#   - a second capture of the unchanged tree into the same data folder (every blob exists),
#   - a scan (capture without keeping anything).
# Prints the median wall times and the ratios capture/sha256sum and second/first, and the same for
# CPU time (user + system), which is steadier on a machine shared with other work. The capture reads
# files on up to four threads; sha256sum uses one.
#
# Environment: FILES, BYTES, ROUNDS, WORK (scratch folder), BUILD_DIR, BENCH_CMAKE_ARGS (extra
# configure arguments), SNAPSHOT_BENCH (a prebuilt driver; otherwise it is built with
# -DVRK_BENCH=ON in BUILD_DIR).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
FILES=${FILES:-10000}
BYTES=${BYTES:-200000000}
ROUNDS=${ROUNDS:-5}
WORK=${WORK:-/tmp/vrk-snapshot-bench}
BUILD_DIR=${BUILD_DIR:-$repo/build-snapshot-bench}

if [[ -z "${SNAPSHOT_BENCH:-}" ]]; then
  cmake -S "$repo" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRK_BENCH=ON \
    -DVRK_TESTS=OFF ${BENCH_CMAKE_ARGS:-} >/dev/null
  cmake --build "$BUILD_DIR" -j2 --target snapshot_bench >/dev/null
  SNAPSHOT_BENCH=$BUILD_DIR/snapshot_bench
fi

tree=$WORK/tree
data=$WORK/data
if [[ ! -f $WORK/.generated-$FILES-$BYTES ]]; then
  rm -rf "$WORK"
  mkdir -p "$WORK"
  "$SNAPSHOT_BENCH" generate "$tree" "$FILES" "$BYTES"
  touch "$WORK/.generated-$FILES-$BYTES"
fi

cd "$tree"
mapfile -t files < <(find . -type f | LC_ALL=C sort)
echo "tree: ${#files[@]} files, $(du -sb . | cut -f1) bytes in $tree"

# "<wall> <cpu>" of one command in seconds (cpu = user + system).
timed() {
  local TIMEFORMAT='%R %U %S' t
  t=$({ time "$@" >/dev/null; } 2>&1)
  awk -v t="$t" 'BEGIN { split(t, v, " "); printf "%.3f %.3f\n", v[1], v[2] + v[3] }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

sha256sum -- "${files[@]}" >/dev/null  # warm the page cache
declare -A wall cpu
for ((r = 1; r <= ROUNDS; r++)); do
  rm -rf "$data"
  sync  # blob write-back of the previous round must not land in this one
  line="round $r:"
  for what in sha first second scan; do
    case $what in
      sha) t=$(timed sha256sum -- "${files[@]}") ;;
      first) t=$(timed "$SNAPSHOT_BENCH" capture "$tree" "$data" "first-$r") ;;
      second) t=$(timed "$SNAPSHOT_BENCH" capture "$tree" "$data" "second-$r") ;;
      scan) t=$(timed "$SNAPSHOT_BENCH" scan "$tree") ;;
    esac
    wall[$what]+="${t% *}"$'\n'
    cpu[$what]+="${t#* }"$'\n'
    line+="  $what ${t% *}s (cpu ${t#* }s)"
  done
  echo "$line"
done
"$SNAPSHOT_BENCH" capture "$tree" "$data" "check"

for kind in wall cpu; do
  declare -n m=$kind
  s=$(printf '%s' "${m[sha]}" | median)
  f=$(printf '%s' "${m[first]}" | median)
  n=$(printf '%s' "${m[second]}" | median)
  c=$(printf '%s' "${m[scan]}" | median)
  awk -v k="$kind" -v s="$s" -v f="$f" -v n="$n" -v c="$c" 'BEGIN {
    printf "%s median: sha256sum %.3fs  first capture %.3fs  second capture %.3fs  scan %.3fs\n", k, s, f, n, c
    printf "  %s ratio first capture / sha256sum:  %.2f (target <= 1.50)\n", k, f / s
    printf "  %s ratio second capture / sha256sum: %.2f\n", k, n / s
    printf "  %s ratio second / first capture:     %.2f (target <= 1.00)\n", k, n / f
    printf "  %s ratio scan / sha256sum:           %.2f\n", k, c / s
  }'
  unset -n m
done
