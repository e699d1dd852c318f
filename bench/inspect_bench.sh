#!/usr/bin/env bash
# `vrk history` and `vrk status` over 2,000 generated build records of 20 steps each (two jobs of
# ten steps, with details maps, artifacts and parameters), timed against reading and parsing every
# record file once with Python's json module in the same run. Prints the median wall time of each
# and the ratio to the baseline; the target is within 1.5x.
#
#   bench/inspect_bench.sh [runs]          (builds build-inspect-rel/vrk in release mode first)
#   VRK_BIN=path bench/inspect_bench.sh    (measures an already built binary)
set -euo pipefail

RUNS=${1:-7}
BUILDS=${VRK_BENCH_BUILDS:-2000}
ROOT=$(cd "$(dirname "$0")/.." && pwd)

if [ -n "${VRK_BIN:-}" ]; then
  vrk=$(realpath "$VRK_BIN")
else
  cmake -S "$ROOT" -B "$ROOT/build-inspect-rel" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVRK_TESTS=OFF >/dev/null
  cmake --build "$ROOT/build-inspect-rel" --target vrk >/dev/null
  vrk="$ROOT/build-inspect-rel/vrk"
fi

work=$(mktemp -d /tmp/vrk-inspect-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'schema: mirvek/v1\nname: bench\nstages:\n  - name: build\n    jobs:\n      - name: a\n        steps:\n          - name: s\n            run: echo hi\n' >mirvek-ci.yaml

python3 - "$BUILDS" <<'PY'
import json, os, sys
n = int(sys.argv[1])
os.makedirs(".mirvek-ci/builds", exist_ok=True)
def t(i, s):
    return "2025-03-%02dT%02d:%02d:%02d.123456789Z" % (1 + i // 1440 % 28, i // 60 % 24, i % 60, s)
for i in range(n):
    bid = "20250301-%06d.%09d" % (i, i)
    jobs = []
    for j in range(2):
        steps = []
        for k in range(10):
            sid = "stage-000-job-%03d-step-%03d" % (j, k)
            steps.append({"id": sid, "parentId": "stage-000-job-%03d" % j, "durationMs": 1200,
                          "name": "step %d" % k, "status": "success", "started_at": t(i, 1),
                          "finished_at": t(i, 2), "duration": "1.2s",
                          "details": {"exit_code": "0", "shell": "sh", "command": "make target-%d" % k},
                          "attempts": 1, "maxAttempts": 1, "workingDir": ".", "shell": "default",
                          "type": "run", "logStartLine": k * 10, "logEndLine": k * 10 + 9})
        jobs.append({"id": "stage-000-job-%03d" % j, "parentId": "stage-000", "type": "job",
                     "durationMs": 12000, "name": "job %d" % j, "needs": [], "status": "success",
                     "started_at": t(i, 1), "finished_at": t(i, 3), "duration": "12s",
                     "steps": steps, "outputs": {"version": "1.%d" % i}})
    rec = {"build_id": bid, "pipeline_name": "bench", "schema": "mirvek/v1", "status":
           "failed" if i % 7 == 0 else "success", "started_at": t(i, 0), "finished_at": t(i, 5),
           "duration": "5.5s", "os": "linux", "architecture": "amd64",
           "pipeline_file_path": "/p/mirvek-ci.yaml",
           "stages": [{"id": "stage-000", "type": "stage", "status": "success", "name": "build",
                       "maxParallel": 2, "jobs": jobs}],
           "log_file_path": ".mirvek-ci/logs/%s.log" % bid, "snapshot_id": "snap-%d" % i,
           "artifacts": [{"original_path": "dist/app", "stored_path": ".mirvek-ci/artifacts/%s/dist/app" % bid,
                          "file_name": "app", "size": 1024, "sha256": "ab" * 32, "stage": "build",
                          "job": "job 0", "step": "step 9"}],
           "parameters": {"target": "dev", "apiToken": "****"}}
    with open(".mirvek-ci/builds/%s.json" % bid, "w") as f:
        json.dump(rec, f, indent=2)
PY
echo "records: $BUILDS in $(du -sh .mirvek-ci/builds | cut -f1)"

# Median wall time in milliseconds of a command run $RUNS times (output discarded).
median() {
  local times=()
  for _ in $(seq "$RUNS"); do
    local s e
    s=$(date +%s%N)
    "$@" >/dev/null
    e=$(date +%s%N)
    times+=($(((e - s) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p"
}

"$vrk" history >/dev/null  # warm the file cache
base=$(median python3 -c 'import json,glob; [json.load(open(f)) for f in glob.glob(".mirvek-ci/builds/*.json")]')
hist=$(median "$vrk" history)
stat=$(median "$vrk" status)
echo "baseline (python json.load of every record): ${base} ms"
echo "vrk history: ${hist} ms  ratio $(awk -v a="$hist" -v b="$base" 'BEGIN{printf "%.2f", a/b}')"
echo "vrk status:  ${stat} ms  ratio $(awk -v a="$stat" -v b="$base" 'BEGIN{printf "%.2f", a/b}')"
