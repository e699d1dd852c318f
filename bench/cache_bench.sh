#!/usr/bin/env bash
# Cache save and restore through `vrk run` against `cp -r` of the same tree, measured in the same
# run.
#
# Generates a dependency-like tree (default 2,000 files, 100 MB, sizes spread from a few bytes to a
# few MB, in nested package folders) as node_modules of a scratch project, then for several rounds
# times, as whole processes with a warm page cache and nothing dirty left from the step before:
#   - cp -r of the tree to a fresh folder (the baseline),
#   - `vrk run` of a pipeline whose one step is a cache restore that misses (everything a cache
#     run costs except copying: load, snapshot, build record, log, entry lookup),
#   - `vrk run` of a pipeline that saves node_modules into an empty cache,
#   - `vrk run` of a pipeline that restores node_modules into the project where it is missing.
# Prints the median wall and CPU (user + system) times, raw and net of the missing restore, and the
# ratios save / cp and restore / cp (target: net wall ratio <= 1.50). Checks that the restored
# tree equals the original.
#
# Environment: FILES, BYTES, ROUNDS, WORK (scratch folder, default /tmp/vrk-cache-bench),
# BUILD_DIR (release build folder, default build-cache-rel), VRK_BIN (an already built vrk).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
FILES=${FILES:-2000}
BYTES=${BYTES:-100000000}
ROUNDS=${ROUNDS:-5}
WORK=${WORK:-/tmp/vrk-cache-bench}
BUILD_DIR=${BUILD_DIR:-$repo/build-cache-rel}

if [[ -n "${VRK_BIN:-}" ]]; then
  vrk=$(realpath "$VRK_BIN")
else
  cmake -S "$repo" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRK_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j2 --target vrk >/dev/null
  vrk=$BUILD_DIR/vrk
fi

tree=$WORK/tree
project=$WORK/project
copy=$WORK/copy

# The tree: FILES files in packages of 20 below node_modules/pkg-NNN/{lib,lib/sub,.}, sizes drawn
# from a fixed log-uniform spread (4 bytes to 4 MB) and scaled so that they add up to BYTES exactly.
# The contents come from one random blob read in order, so no two files share their bytes.
generate() {
  rm -rf "$WORK"
  mkdir -p "$tree"
  awk -v n="$FILES" -v total="$BYTES" 'BEGIN {
    srand(42)
    for (i = 0; i < n; i++) { s[i] = exp(log(4) + rand() * (log(4000000) - log(4))); sum += s[i] }
    for (i = 0; i < n; i++) { v = int(s[i] * total / sum); if (v < 1) v = 1; s[i] = v; got += v }
    s[0] += total - got
    for (i = 0; i < n; i++) {
      p = int(i / 20); k = i % 20
      dir = sprintf("node_modules/pkg-%03d", p)
      if (k >= 14) dir = dir "/lib/sub"; else if (k >= 4) dir = dir "/lib"
      printf "%s %s/file-%02d.js\n", s[i], dir, k
    }
  }' >"$WORK/sizes"
  head -c "$BYTES" /dev/urandom >"$WORK/blob"
  (
    cd "$tree"
    exec 3<"$WORK/blob"
    while read -r size path; do
      mkdir -p "${path%/*}"
      dd bs="$size" count=1 iflag=fullblock status=none <&3 >"$path"
    done <"$WORK/sizes"
  )
  rm -f "$WORK/blob"
  touch "$WORK/.generated-$FILES-$BYTES"
}
[[ -f $WORK/.generated-$FILES-$BYTES ]] || generate

pipeline() {  # name, cache step lines
  printf 'schema: mirvek/v1\nname: cache-bench\nstages:\n  - name: s\n    jobs:\n      - name: j\n        steps:\n          - name: %s\n            cache:\n%s' "$1" "$2"
}
save_yaml=$(pipeline save '              action: save
              key: bench
              paths:
                - node_modules
')
restore_yaml=$(pipeline restore '              action: restore
              key: bench
              overwrite: false
              paths:
                - node_modules
')
miss_yaml=$(pipeline miss '              action: restore
              key: no-such-entry
              paths:
                - node_modules
')

rm -rf "$project" "$copy"
mkdir -p "$project"
cp -r "$tree/node_modules" "$project/node_modules"
cd "$project"
echo "$miss_yaml" >mirvek-ci.yaml
"$vrk" run >/dev/null  # the first run makes the data folder and the snapshot blobs
echo "tree: $(find "$tree" -type f | wc -l) files, $(find "$tree" -type f -printf "%s\n" | awk "{ s += \$1 } END { print s }") bytes; $(nproc) cores"

# "<wall> <cpu>" of one command in seconds (cpu = user + system of it and its children).
timed() {
  local TIMEFORMAT='%R %U %S' t
  t=$({ time "$@" >/dev/null; } 2>&1)
  awk -v t="$t" 'BEGIN { split(t, v, " "); printf "%.3f %.3f\n", v[1], v[2] + v[3] }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A wall cpu
for ((r = 1; r <= ROUNDS; r++)); do
  line="round $r:"
  for what in cp miss save restore; do
    case $what in
      cp) rm -rf "$copy" ;;
      miss) echo "$miss_yaml" >mirvek-ci.yaml ;;
      save) rm -rf .mirvek-ci/cache; echo "$save_yaml" >mirvek-ci.yaml ;;
      restore) rm -rf node_modules; echo "$restore_yaml" >mirvek-ci.yaml ;;
    esac
    sync  # write-back of the step before must not land in this one
    case $what in
      cp) t=$(timed cp -r "$tree/node_modules" "$copy") ;;
      *) t=$(timed "$vrk" run) ;;
    esac
    wall[$what]+="${t% *}"$'\n'
    cpu[$what]+="${t#* }"$'\n'
    line+="  $what ${t% *}s (cpu ${t#* }s)"
  done
  echo "$line"
done
if ! diff -r "$tree/node_modules" node_modules >/dev/null; then
  echo "the restored tree differs from the original" >&2
  exit 1
fi

for kind in wall cpu; do
  declare -n m=$kind
  c=$(printf '%s' "${m[cp]}" | median)
  e=$(printf '%s' "${m[miss]}" | median)
  s=$(printf '%s' "${m[save]}" | median)
  r=$(printf '%s' "${m[restore]}" | median)
  awk -v k="$kind" -v c="$c" -v e="$e" -v s="$s" -v r="$r" 'BEGIN {
    printf "%s median: cp -r %.3fs  vrk run without copying %.3fs  save %.3fs  restore %.3fs\n", k, c, e, s, r
    printf "  %s ratio save / cp -r:    raw %.2f  net %.2f (target <= 1.50)\n", k, s / c, (s - e) / c
    printf "  %s ratio restore / cp -r: raw %.2f  net %.2f (target <= 1.50)\n", k, r / c, (r - e) / c
  }'
  unset -n m
done
