#!/usr/bin/env bash
# `vrk plan --json` on a generated pipeline: 200 jobs of 20 steps each in four stages, one of them
# a matrix job with 50 variants (249 jobs, 4,980 steps after expansion). Every job has a cache
# step keyed on hashFiles and matrix/parameter references (so one project walk per job), multi-line
# run scripts, a download step and artifacts, so every part of the report is built. Prints the process time (user + sys)
# of each run and the median; the target is under 100 ms.
#
#   bench/plan_bench.sh [runs]          (builds build/vrk in release mode first)
#   VRK_BIN=path bench/plan_bench.sh    (measures an already built binary)
#   VRK_BENCH_KEEP=1 ...                 (keeps the generated project for profiling)
set -euo pipefail

RUNS=${1:-9}
ROOT=$(cd "$(dirname "$0")/.." && pwd)

if [ -n "${VRK_BIN:-}" ]; then
  vrk=$(realpath "$VRK_BIN")
else
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$ROOT/build" --target vrk >/dev/null
  vrk="$ROOT/build/vrk"
fi

work=$(mktemp -d /tmp/vrk-plan-bench.XXXXXX)
if [ -n "${VRK_BENCH_KEEP:-}" ]; then
  echo "project: $work"
else
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/project"
cd "$work/project"

mkdir -p src web
printf '{"lockfileVersion": 3}\n' >package-lock.json
printf 'package main\n' >src/main.go
printf 'module bench\n' >go.sum
printf 'FROM scratch\n' >Dockerfile
printf 'API_URL=http://localhost\n' >ci.env

awk -v stages=4 -v jobsPerStage=50 -v steps=20 -v variants=50 'BEGIN {
  print "schema: mirvek/v1"
  print "name: plan bench"
  print "envFiles:"
  print "  - ci.env"
  print "env:"
  print "  CI: \"true\""
  print "  LANG: C.UTF-8"
  print "parameters:"
  print "  - name: target"
  print "    default: dev"
  print "  - name: apiToken"
  print "    secret: true"
  print "    default: hidden"
  print "stages:"
  for (s = 0; s < stages; s++) {
    printf "  - name: stage%d\n    maxParallel: 4\n    jobs:\n", s
    for (j = 0; j < jobsPerStage; j++) {
      matrix = (s == 0 && j == 1)
      printf "      - name: job%d_%d\n", s, j
      if (j > 0) printf "        needs: job%d_0\n", s
      printf "        env:\n          JOB_ID: \"%d-%d\"\n", s, j
      if (matrix) {
        print "        strategy:"
        print "          matrix:"
        for (v = 0; v < variants; v++) {
          printf "            v%02d:\n              os: os%d\n              arch: arch%d\n", v, v, v % 3
        }
      }
      print "        steps:"
      for (k = 0; k < steps; k++) {
        printf "          - name: step%d\n", k
        if (k == 0) {
          print "            cache:"
          print "              action: restore"
          key = "deps-${params.target}-${hashFiles(\x27package-lock.json\x27, \x27go.sum\x27)}"
          if (matrix) key = "deps-${matrix.os}-${matrix.arch}-${params.target}-${hashFiles(\x27package-lock.json\x27)}"
          printf "              key: %s\n", key
          print "              paths:"
          print "                - node_modules"
          print "              restoreKeys:"
          print "                - deps-${params.target}-"
        } else if (k == 1 && j > 0) {
          print "            downloadArtifacts:"
          printf "              from: job%d_0\n", s
          print "              to: incoming"
        } else {
          print "            run: |"
          printf "              echo \"step %d of job %d in ${params.target}\"\n", k, j
          if (matrix) print "              echo building for ${matrix.os}"
          print "              test -n \"$HOME\" && echo ${CI}"
          if (k == 2 && j == 0) print "              echo lock ${hashFiles(\x27package-lock.json\x27)}"
          print "            timeout: 5m"
          print "            retries: 1"
          print "            retryDelay: 2s"
          print "            env:"
          printf "              STEP: \"%d\"\n", k
          if (k == steps - 1) {
            print "            artifacts:"
            printf "              - out/job%d_%d-%d.txt\n", s, j, k
          }
        }
      }
    }
  }
}' >mirvek-ci.yaml

echo "pipeline: $(wc -l <mirvek-ci.yaml) lines, $(grep -c '^      - name: job' mirvek-ci.yaml) jobs written"
"$vrk" plan --json >"$work/plan.json"
echo "plan: $(wc -c <"$work/plan.json") bytes, $(grep -c '"type": ' "$work/plan.json") steps"

# Process time of one run in milliseconds: the children times bash reports for a subshell
# that runs nothing but vrk.
cpu_ms() {
  local t
  t=$( ( "$vrk" plan --json >/dev/null; times ) | tail -n 1)
  # "0m0.051s 0m0.012s": user then sys.
  awk -v t="$t" 'BEGIN {
    split(t, f, " ")
    total = 0
    for (i = 1; i <= 2; i++) { split(f[i], p, "m"); sub("s", "", p[2]); total += p[1] * 60 + p[2] }
    printf "%d", total * 1000 + 0.5
  }'
}

cpu_ms >/dev/null  # warm the page cache
samples=()
for ((i = 0; i < RUNS; i++)); do samples+=("$(cpu_ms)"); done
median=$(printf '%s\n' "${samples[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
echo "process time (user+sys) per run, ms: ${samples[*]}"
echo "median: ${median} ms (target < 100 ms)"
