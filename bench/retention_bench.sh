#!/bin/sh
# Times `vrk retention` over a data folder of many builds against reading and parsing every
# record file once with Python in the same run, and prints the ratio. Machines are noisy, so each
# side runs several times and the best time counts.
#
#   bench/retention_bench.sh [path/to/vrk] [builds]
set -eu

VRK=${1:-build/vrk}
BUILDS=${2:-2000}
RUNS=${RUNS:-5}
VRK=$(cd "$(dirname "$VRK")" && pwd)/$(basename "$VRK")

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT INT TERM
cd "$WORK"

# Records shaped like real runs: one stage with two jobs of three steps each, a log, a snapshot
# record and an artifact per build.
python3 - "$BUILDS" <<'PY'
import json, os, sys
n = int(sys.argv[1])
for d in ("builds", "logs", "snapshots", "artifacts"):
    os.makedirs(os.path.join(".mirvek-ci", d), exist_ok=True)
for i in range(n):
    bid = "20250101-%06d.000000000" % i
    steps = [{"id": "stage-000-job-%03d-step-%03d" % (j, s), "name": "step %d" % s,
              "status": "success", "duration": "1.5s", "durationMs": 1500,
              "details": {"command": "make test", "exitCode": "0"}}
             for j in range(2) for s in range(3)]
    jobs = [{"id": "stage-000-job-%03d" % j, "name": "job %d" % j, "status": "success",
             "needs": [], "steps": steps[j * 3:(j + 1) * 3]} for j in range(2)]
    rec = {"build_id": bid, "pipeline_name": "bench", "status": "failed" if i % 3 == 0 else "success",
           "started_at": "2025-01-01T%02d:%02d:%02dZ" % (i // 3600 % 24, i // 60 % 60, i % 60),
           "duration": "9s", "os": "linux", "architecture": "amd64", "snapshot_id": bid,
           "stages": [{"id": "stage-000", "name": "build", "status": "success", "jobs": jobs}]}
    with open(os.path.join(".mirvek-ci", "builds", bid + ".json"), "w") as f:
        json.dump(rec, f, indent=2)
    with open(os.path.join(".mirvek-ci", "logs", bid + ".log"), "w") as f:
        f.write("line\n" * 50)
    with open(os.path.join(".mirvek-ci", "snapshots", bid + ".json"), "w") as f:
        f.write("{}")
    os.makedirs(os.path.join(".mirvek-ci", "artifacts", bid))
    with open(os.path.join(".mirvek-ci", "artifacts", bid, "a.txt"), "w") as f:
        f.write("x" * 100)
PY

best() {  # best wall time in seconds of RUNS runs of the command
  python3 - "$RUNS" "$@" <<'PY'
import subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
best = None
for _ in range(runs):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    d = time.perf_counter() - t
    best = d if best is None or d < best else best
print("%.4f" % best)
PY
}

"$VRK" retention | head -3
T_VRK=$(best "$VRK" retention)
T_READ=$(best python3 -c 'import glob, json
for p in glob.glob(".mirvek-ci/builds/*.json"):
    json.load(open(p))')
echo "builds: $BUILDS"
echo "vrk retention:            ${T_VRK}s"
echo "python parse of records:  ${T_READ}s"
python3 -c "print('ratio vrk/baseline: %.2f' % ($T_VRK / $T_READ))"
