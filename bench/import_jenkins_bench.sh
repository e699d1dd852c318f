#!/usr/bin/env bash
# `vrk import --json` of a generated Jenkinsfile of exactly 2 MiB (800 stages of 10 literal sh
# steps, environment blocks, post and when directives), against `vrk validate` of a native
# pipeline file of the same size in the same run: the import's own output, padded with comment
# lines. Prints the process time (user + sys) of the best of several runs of each and the ratio;
# the import's target is under 1 s.
#
#   bench/import_jenkins_bench.sh [runs]          (builds build/vrk in release mode first)
#   VRK_BIN=path bench/import_jenkins_bench.sh    (measures an already built binary)
set -euo pipefail
RUNS=${1:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${VRK_BIN:-}" ]; then
  vrk=$(realpath "$VRK_BIN")
else
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$ROOT/build" --target vrk >/dev/null
  vrk="$ROOT/build/vrk"
fi
work=$(mktemp -d /tmp/vrk-import-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

size=2097152
awk -v size=$size '
function emit(text) { printf "%s", text; used += length(text) }
BEGIN {
  q = sprintf("%c", 39)
  emit("pipeline {\n  agent { label \"linux\" }\n  options { timestamps() }\n")
  emit("  environment {\n    APP = " q "inventory" q "\n    REGION = \"eu-west\"\n  }\n  stages {\n")
  for (s = 0; s < 800; s++) {
    emit(sprintf("    stage(%sPart %d%s) {\n      when { branch %smain%s }\n", q, s, q, q, q))
    emit(sprintf("      environment { STAGE_%d = %ss%d%s }\n      steps {\n", s, q, s, q))
    for (k = 0; k < 10; k++) {
      emit(sprintf("        sh %smake -C services/part-%d target-%d OPTS=\"--jobs 4 --keep-going --output-sync\" && ./scripts/verify.sh --stage %d --step %d --report build/reports/part-%d-%d.xml%s\n", q, s, k, s, k, s, k, q))
    }
    emit("      }\n      post { failure { sh " q "./scripts/collect-logs.sh" q " } }\n    }\n")
  }
  emit("  }\n}\n")
  if (used > size) { print "generated text too large: " used > "/dev/stderr"; exit 1 }
  # Fill up to the exact size with comment lines of at most 200 bytes.
  pad = size - used
  while (pad > 0) {
    n = pad > 200 ? 200 : pad
    if (n == 1) { printf "\n"; break }
    if (pad - n == 1) n--
    line = "//"; for (i = 2; i < n - 1; i++) line = line "-"
    printf "%s\n", line; pad -= n
  }
}' > Jenkinsfile
bytes=$(wc -c < Jenkinsfile)
[ "$bytes" -eq $size ] || { echo "Jenkinsfile is $bytes bytes, not $size" >&2; exit 1; }

# The native file: the import's own pipeline text, padded with comment lines to the same size.
"$vrk" import Jenkinsfile --from jenkins --output mirvek-ci.yaml --force >/dev/null || true
[ -s mirvek-ci.yaml ] || { echo "vrk import wrote no pipeline" >&2; exit 1; }
native=$(wc -c < mirvek-ci.yaml)
awk -v pad=$((size - native)) 'BEGIN {
  while (pad > 0) {
    n = pad > 100 ? 100 : pad
    if (n == 1) { printf "\n"; break }
    if (pad - n == 1) n--
    l = "#"; for (i = 2; i < n; i++) l = l "-"
    print l; pad -= n
  }
}' >> mirvek-ci.yaml
"$vrk" validate >/dev/null || { echo "the native file does not validate" >&2; "$vrk" validate | head >&2; exit 1; }

# best CMD...: the smallest user+sys seconds over $RUNS runs.
best() {
  local b="" t
  for ((r = 0; r < RUNS; r++)); do
    t=$( { TIMEFORMAT='%3U %3S'; time "$@" >/dev/null; } 2>&1 | awk '{ printf "%.3f", $1 + $2 }')
    if [ -z "$b" ] || awk -v a="$t" -v b="$b" 'BEGIN { exit !(a < b) }'; then b=$t; fi
  done
  echo "$b"
}
imp=$(best "$vrk" import Jenkinsfile --from jenkins --json)
val=$(best "$vrk" validate)
"$vrk" import Jenkinsfile --from jenkins --json > result.json || true
echo "Jenkinsfile: $bytes bytes, $(wc -l < Jenkinsfile) lines; native file: $(wc -c < mirvek-ci.yaml) bytes ($native of them the imported pipeline)"
echo "result: $(grep -m1 '"valid"' result.json | tr -d ' ,') $(tr -d '\n ' < result.json | grep -o '"summary":{[^}]*}')"
echo "vrk import --json   cpu ${imp}s (best of $RUNS)"
echo "vrk validate        cpu ${val}s (best of $RUNS)"
echo "ratio import / validate: $(awk -v a="$imp" -v b="$val" 'BEGIN { printf "%.2f", a / b }')"
awk -v a="$imp" 'BEGIN { exit !(a < 1.0) }' && echo "target under 1 s: met" || echo "target under 1 s: MISSED"
