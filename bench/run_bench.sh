#!/usr/bin/env bash
# `vrk run` benchmarks, each against a baseline measured in the same run:
#   a. per-step overhead: one job of 200 one-line steps against a shell script running the same
#      200 commands (in one shell, and each in a shell of its own as a step runs), next to the cost
#      of one fsync'd atomic write of a record (store_bench), of which a step makes two (start and
#      end), and the cost of starting a command below a supervisor (process_bench);
#   b. output throughput: one step printing 500 MB of text with a secret in every 1 KB line, through
#      masking into the run log, against the generator writing to a file; peak RSS of the run;
#   c. parallelism: a stage of 4 jobs that each sleep 1 s, with maxParallel 4 and with 1.
#
#   bench/run_bench.sh              (builds vrk and store_bench in build-run-rel, release mode)
#   VRK_BIN=path bench/run_bench.sh (measures an already built vrk; store_bench from build-run-rel)
#   VRK_BENCH_MB=100 ...            (a smaller output for part b)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build-run-rel"
MB=${VRK_BENCH_MB:-500}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRK_TESTS=OFF -DVRK_BENCH=ON \
  >/dev/null
if [ -n "${VRK_BIN:-}" ]; then
  vrk=$(realpath "$VRK_BIN")
  cmake --build "$BUILD" --target store_bench process_bench >/dev/null
else
  cmake --build "$BUILD" --target vrk store_bench process_bench >/dev/null
  vrk="$BUILD/vrk"
fi
if [ ! -x /usr/bin/time ]; then
  echo "/usr/bin/time is missing (Debian package: time; bash scripts/setup installs it)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/vrk-run-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# best_of N CMD...: the fastest of N wall-clock times (seconds) of CMD, output discarded.
best_of() {
  local n=$1 best="" t0 t1 d
  shift
  for ((r = 0; r < n; r++)); do
    t0=$(now)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    t1=$(now)
    d=$(elapsed "$t0" "$t1")
    if [ -z "$best" ] || awk -v a="$d" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$d; fi
  done
  echo "$best"
}
# A fresh project folder holding the given pipeline; prints its path.
project() {
  local dir
  dir=$(mktemp -d "$work/p.XXXXXX")
  cat >"$dir/mirvek-ci.yaml"
  echo "$dir"
}
run_in() { (cd "$1" && shift && "$@"); }

echo "machine: $(nproc) cores; $(uname -sm); work folder $work"
echo

# ---- a. per-step overhead -------------------------------------------------------------------
steps=200
a=$(awk -v n=$steps 'BEGIN {
  print "schema: mirvek/v1"; print "name: steps"; print "stages:"; print "  - name: build"
  print "    jobs:"; print "      - name: many"; print "        steps:"
  for (i = 0; i < n; i++) { printf "          - name: s%d\n            run: echo step %d\n", i, i }
}' | project)
awk -v n=$steps 'BEGIN { for (i = 0; i < n; i++) printf "echo step %d\n", i }' >"$a/script.sh"
awk -v n=$steps 'BEGIN { for (i = 0; i < n; i++) printf "sh -c \"echo step %d\"\n", i }' \
  >"$a/spawning.sh"
t_vrk=$(best_of 3 run_in "$a" "$vrk" run)
t_sh=$(best_of 5 run_in "$a" sh script.sh)
t_spawn=$(best_of 5 run_in "$a" sh spawning.sh)
final_record=$(ls "$a"/.mirvek-ci/builds/*.json | tail -1)
record_bytes=$(wc -c <"$final_record")
store_out=$("$BUILD/store_bench" "$a" 100 "$final_record")
median_of() { awk '{ for (i = 1; i <= NF; i++) if ($i == "median") { print $(i + 1); exit } }'; }
write_us=$(echo "$store_out" | grep "fsync'd atomic write of the same bytes" | median_of)
final_write_us=$(echo "$store_out" | grep "fsync'd atomic write of the given record" | median_of)
save_us=$(echo "$store_out" | grep "SaveBuild: atomic replace" | median_of)
final_us=$(echo "$store_out" | grep "SaveBuild of the given record" | median_of)
per_step() { awk -v a="$1" -v b="$2" -v n=$steps 'BEGIN { printf "%.2f", (a - b) * 1000 / n }'; }
over_sh=$(per_step "$t_vrk" "$t_sh")
over_spawn=$(per_step "$t_vrk" "$t_spawn")
echo "a. per-step overhead: one job of $steps steps (best of 3 runs; baselines best of 5)"
echo "   vrk run                           $t_vrk s  (final record $record_bytes bytes)"
echo "   sh script, one shell              $t_sh s"
echo "   sh script, one sh -c per command  $t_spawn s"
echo "   overhead per step vs one shell:   $over_sh ms"
echo "   overhead per step vs sh -c each:  $over_spawn ms"
echo "   one fsync'd atomic write (temp file, write, fsync, rename; store_bench medians):"
echo "     of a typical 24-step record:           $write_us us"
echo "     of this run's final $record_bytes-byte record: $final_write_us us"
echo "   vrk's own durable save (SaveBuild: encoding, folder checks, file and folder fsync):"
echo "     of the typical record: $save_us us; of this run's final record: $final_us us"
echo "   command start below the job's supervisor, against posix_spawn of the same sh -c (process_bench):"
"$BUILD/process_bench" 200 | sed 's/^/     /'
verdict() { awk -v o="$1" -v b="$2" 'BEGIN { print (o <= b ? "within" : "OVER") }'; }
# The record grows with every step, from the first save to the final one; the typical record's
# write is the strictest yardstick, the final record's the largest a save of this run pays.
for which in typical final; do
  if [ $which = typical ]; then w=$write_us; else w=$final_write_us; fi
  budget=$(awk -v s="$w" 'BEGIN { printf "%.2f", 2 * s / 1000 + 1 }')
  echo "   budget per step = 2 writes + 1 ms, $which record: $budget ms -> $(verdict "$over_sh" "$budget") (vs one shell), $(verdict "$over_spawn" "$budget") (vs sh -c each)"
done
echo

# ---- b. output throughput and memory ---------------------------------------------------------
secret="s3cr3t-Tok3n-42"
b=$(project <<'EOF'
schema: mirvek/v1
name: output
parameters:
  - name: api_token
    secret: true
stages:
  - name: build
    jobs:
      - name: loud
        steps:
          - name: print
            env:
              TOKEN: ${params.api_token}
            run: sh gen.sh "$TOKEN"
EOF
)
# gen.sh prints $MB megabytes as 1000-byte lines (999 characters and a line feed), each holding
# the secret once.
cat >"$b/gen.sh" <<EOF
line="\$1 \$(printf '%0$((999 - ${#secret} - 1))d' 0)"
yes "\$line" | head -c $((MB * 1000 * 1000))
EOF
t_gen=$(best_of 3 run_in "$b" sh -c "sh gen.sh '$secret' > plain.out")
rm -f "$b/plain.out"
timings="$work/time-b.txt"
t0=$(now)
run_in "$b" /usr/bin/time -v -o "$timings" "$vrk" run --param "api_token=$secret" >/dev/null
t1=$(now)
t_run=$(elapsed "$t0" "$t1")
log=$(ls "$b"/.mirvek-ci/logs/*.log)
log_bytes=$(wc -c <"$log")
masked=$(grep -c -F '***' "$log" || true)
leaked=$(grep -c -F "$secret" "$log" || true)
rss_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$timings")
echo "b. output throughput: $MB MB in 1000-byte lines, a secret in each"
echo "   generator to a file               $t_gen s  ($(awk -v m=$MB -v t="$t_gen" 'BEGIN { printf "%.0f", m / t }') MB/s)"
echo "   vrk run (masking, log + console)  $t_run s  ($(awk -v m=$MB -v t="$t_run" 'BEGIN { printf "%.0f", m / t }') MB/s; target >= 200)"
echo "   run log: $log_bytes bytes, $masked lines masked, $leaked lines with the secret in clear"
echo "   peak RSS of vrk run: $((rss_kb / 1024)) MB ($rss_kb kB; target < 64 MB)"
rm -rf "$b/.mirvek-ci"
echo

# ---- c. parallelism --------------------------------------------------------------------------
parallel_project() {
  awk -v limit="$1" 'BEGIN {
    print "schema: mirvek/v1"; print "name: parallel"; print "stages:"; print "  - name: wait"
    printf "    maxParallel: %d\n", limit; print "    jobs:"
    for (j = 0; j < 4; j++) {
      printf "      - name: sleeper%d\n        steps:\n          - name: nap\n            run: sleep 1\n", j
    }
  }' | project
}
c4=$(parallel_project 4)
c1=$(parallel_project 1)
t_c4=$(best_of 3 run_in "$c4" "$vrk" run)
t_c1=$(best_of 1 run_in "$c1" "$vrk" run)
echo "c. parallelism: 4 jobs of sleep 1"
echo "   maxParallel 4                     $t_c4 s  (target about 1 s)"
echo "   maxParallel 1                     $t_c1 s"
