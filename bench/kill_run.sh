#!/bin/bash
# Kills `vrk run` with SIGKILL at random moments, then runs one `vrk history`, and counts what the
# kills left: records still "queued"/"running", records that do not parse, temporary files and
# lock files. Bounded in count and time; everything lives in a throw-away folder.
#
# usage: bench/kill_run.sh [VRK_BINARY] [COUNT] [TIME_LIMIT_SECONDS]
set -u
VRK=${1:-$(dirname "$0")/../build/vrk}
VRK=$(readlink -f "$VRK")
COUNT=${2:-300}
LIMIT=${3:-600}
ROOT=$(mktemp -d /tmp/vrk-killrun-XXXXXX)
trap 'rm -rf "$ROOT"' EXIT
export HOME=$ROOT/home MIRVEK_APP_DATA_DIR=$ROOT/appdata MIRVEK_PROJECTS_WORKSPACE=$ROOT/workspace
mkdir -p "$HOME" "$ROOT/project"
cd "$ROOT/project"
cat > mirvek-ci.yaml <<'YAML'
schema: mirvek/v1
name: killed
stages:
  - name: build
    jobs:
      - name: main
        steps:
          - name: one
            run: echo one; sleep 0.05
          - name: two
            run: echo two; sleep 0.05
          - name: three
            run: echo three; sleep 0.05
          - name: four
            run: echo four
YAML
start=$(date +%s)
done_count=0
for ((i = 0; i < COUNT; i++)); do
  (( $(date +%s) - start > LIMIT )) && break
  "$VRK" run > /dev/null 2>&1 &
  pid=$!
  sleep "0.$(printf '%03d' $((RANDOM % 301)))"
  kill -9 "$pid" 2> /dev/null
  wait "$pid" 2> /dev/null
  done_count=$((done_count + 1))
done
"$VRK" history > /dev/null 2>&1
python3 - "$ROOT/project/.mirvek-ci" "$done_count" <<'PY'
import glob, json, os, sys
root, kills = sys.argv[1], sys.argv[2]
stuck = corrupt = 0
statuses = {}
records = glob.glob(os.path.join(root, "builds", "*.json"))
for path in records:
    try:
        rec = json.load(open(path))
    except Exception:
        corrupt += 1
        continue
    s = rec.get("status", "")
    statuses[s] = statuses.get(s, 0) + 1
    if s in ("queued", "running"):
        stuck += 1
    for stage in rec.get("stages", []):
        for job in stage.get("jobs", []):
            for step in job.get("steps", []):
                if s not in ("queued", "running") and step.get("status") in ("queued", "running"):
                    stuck += 1
temps = [p for d in ("builds", "snapshots") for p in glob.glob(os.path.join(root, d, ".*.tmp-*"))]
outputs = glob.glob(os.path.join(root, "tmp", "*"))
locks = glob.glob(os.path.join(root, "builds", "*.lock"))
print(f"kills={kills} records={len(records)} statuses={statuses} stuck={stuck} corrupt={corrupt} "
      f"record_temps={len(temps)} outputs_files={len(outputs)} lock_files={len(locks)}")
PY
