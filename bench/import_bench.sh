#!/usr/bin/env bash
# `vrk import --json` of a generated GitHub Actions workflow just under the 50,000-line limit
# (1,000 jobs, each with needs, a checkout, nine run steps with two-line literal blocks and a
# working directory), against `vrk validate` of a native pipeline of about the same number of
# lines in the same run. Prints the process time (user + sys) of each run, the medians and their
# ratio; the target for the import is under 1 s.
#
#   bench/import_bench.sh [runs]          (builds build/vrk in release mode first)
#   VRK_BIN=path bench/import_bench.sh    (measures an already built binary)
set -euo pipefail

RUNS=${1:-7}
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
mkdir -p "$work/project/src"
cd "$work/project"

# 2 header lines + 1,000 jobs of 50 lines, less three needs lines: 49,999 lines and a final line
# feed, which the importer counts as exactly 50,000.
awk -v jobs=1000 -v steps=9 'BEGIN {
  print "on: push"
  print "jobs:"
  for (j = 0; j < jobs; j++) {
    printf "  job%d:\n", j
    print "    runs-on: ubuntu-latest"
    if (j > 2) printf "    needs: [job%d]\n", j - 1
    print "    steps:"
    print "      - uses: actions/checkout@v4"
    for (k = 0; k < steps; k++) {
      printf "      - name: step %d of job %d\n", k, j
      print "        run: |"
      printf "          echo \"building %d/%d\"\n", j, k
      print "          make -j2 all"
      print "        working-directory: src"
    }
  }
}' >workflow.yml

# A native pipeline of about the same size: one stage, 1,000 jobs of nine steps.
awk -v jobs=1000 -v steps=9 'BEGIN {
  print "schema: mirvek/v1"
  print "name: validate bench"
  print "stages:"
  print "  - name: Pipeline"
  print "    jobs:"
  for (j = 0; j < jobs; j++) {
    printf "      - name: job%d\n", j
    if (j > 0) printf "        needs:\n          - job%d\n", j - 1
    print "        steps:"
    for (k = 0; k < steps; k++) {
      printf "          - name: step %d of job %d\n", k, j
      print "            workingDir: src"
      print "            run: |"
      printf "              echo \"building %d/%d\"\n", j, k
      print "              make -j2 all"
    }
  }
}' >mirvek-ci.yaml

echo "workflow: $(wc -l <workflow.yml) lines, $(wc -c <workflow.yml) bytes"
echo "native:   $(wc -l <mirvek-ci.yaml) lines, $(wc -c <mirvek-ci.yaml) bytes"
"$vrk" import --json workflow.yml >"$work/result.json"
grep -m1 '"valid"' "$work/result.json"
grep -A5 '"summary"' "$work/result.json" | tr -d '\n ' && echo
"$vrk" validate

# Process time of one run in milliseconds: the children times bash reports for a subshell that
# runs nothing but vrk.
cpu_ms() {
  local t
  t=$( ( "$@" >/dev/null; times ) | tail -n 1)
  awk -v t="$t" 'BEGIN {
    split(t, f, " ")
    total = 0
    for (i = 1; i <= 2; i++) { split(f[i], p, "m"); sub("s", "", p[2]); total += p[1] * 60 + p[2] }
    printf "%d", total * 1000 + 0.5
  }'
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

cpu_ms "$vrk" import --json workflow.yml >/dev/null  # warm the page cache
imp=()
val=()
for ((i = 0; i < RUNS; i++)); do
  imp+=("$(cpu_ms "$vrk" import --json workflow.yml)")
  val+=("$(cpu_ms "$vrk" validate)")
done
mi=$(median "${imp[@]}")
mv=$(median "${val[@]}")
echo "import --json process time per run, ms: ${imp[*]}"
echo "validate process time per run, ms:      ${val[*]}"
echo "median import: ${mi} ms (target < 1000 ms); median validate: ${mv} ms"
awk -v a="$mi" -v b="$mv" 'BEGIN { if (b > 0) printf "ratio import/validate: %.2f\n", a / b; else print "ratio import/validate: validate under 1 ms" }'
