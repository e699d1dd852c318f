#!/usr/bin/env bash
# `vrk serve` benchmarks on loopback, each against a baseline measured in the same run:
#   a. GET /api/health with 2 and 64 connections (wrk), against the same wrk run on a minimal
#      server of the same HTTP library answering a constant (http_baseline_bench); p99 latency;
#   b. GET /api/projects/{p}/pipelines/{q} of a pipeline with 1,000 recorded runs while one of its
#      runs is active: p99 latency, against reading the 1,000 records once (`vrk history` there);
#   c. a 200-step managed run started over the API, against the same pipeline through `vrk run`
#      (and a shell running the 200 commands): per-step overhead and the ratio of the two;
#   d. a managed run whose step prints N MB with a secret in every 1 KB line: the node log and the
#      run log hold it masked; the server's peak RSS above its idle size.
#
#   bench/serve_bench.sh               (builds vrk and http_baseline_bench in build-serve-rel)
#   VRK_BENCH_MB=100 bench/serve_bench.sh   (a smaller output for part d; default 500)
# Needs wrk, curl and jq (Debian packages of those names).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build-serve-rel"
MB=${VRK_BENCH_MB:-500}
DURATION=${VRK_BENCH_SECONDS:-10}
for tool in wrk curl jq; do
  command -v $tool >/dev/null || { echo "$tool is missing (apt-get install $tool)" >&2; exit 1; }
done

launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRK_TESTS=OFF -DVRK_BENCH=ON "${launcher[@]}" \
  >/dev/null
cmake --build "$BUILD" --target vrk http_baseline_bench >/dev/null
vrk="$BUILD/vrk"

work=$(mktemp -d /tmp/vrk-serve-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 -- "-$p" 2>/dev/null || kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export MIRVEK_APP_DATA_DIR="$work/appdata" MIRVEK_PROJECTS_WORKSPACE="$work/workspace"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 200); do curl -sf "http://127.0.0.1:$1/api/health" >/dev/null && return 0; sleep 0.05; done; return 1; }
# wrk_run URL CONNECTIONS: "<requests/s> <p99 ms>"
wrk_run() {
  local threads=2 out
  [ "$2" -lt 2 ] && threads=1
  out=$(wrk -t"$threads" -c"$2" -d"${DURATION}s" --latency "$1")
  local rps p99
  rps=$(echo "$out" | awk '/^Requests\/sec/ { print $2 }')
  p99=$(echo "$out" | awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }
    printf "%.2f", v }')
  echo "$rps $p99"
}
api() {  # api METHOD PATH [JSON]
  if [ "$1" = GET ]; then
    curl -sS "http://127.0.0.1:$port$2"
  else
    curl -sS -X "$1" -H 'Content-Type: application/json' --data-binary "${3:-}" "http://127.0.0.1:$port$2"
  fi
}
rss_kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
wait_done() {  # wait_done PROJECT PIPELINE BUILD: prints the final status
  local s
  for _ in $(seq 6000); do
    s=$(api GET "/api/projects/$1/pipelines/$2/runs/$3" | jq -r '.data.status')
    case "$s" in success|failed|cancelled) echo "$s"; return 0 ;; esac
    sleep "${POLL:-0.05}"
  done
  echo timeout
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

echo "machine: $(nproc) cores; $(uname -sm); wrk ${DURATION}s per measurement; work folder $work"
echo

port=$(free_port)
setsid "$vrk" serve --port "$port" --no-file-log >"$work/serve.out" 2>&1 &
pids+=($!)
server=$!
wait_up "$port"
fresh=$(rss_kb "$server" VmRSS)
bport=$(free_port)
setsid "$BUILD/http_baseline_bench" "$bport" >/dev/null 2>&1 &
pids+=($!)
wait_up "$bport" || true

# ---- a. health ---------------------------------------------------------------------------------
echo "a. GET /api/health (requests/s, p99 ms)"
for c in 2 64; do
  read -r base_rps base_p99 <<<"$(wrk_run "http://127.0.0.1:$bport/api/health" $c)"
  read -r vrk_rps vrk_p99 <<<"$(wrk_run "http://127.0.0.1:$port/api/health" $c)"
  ratio=$(awk -v a="$vrk_rps" -v b="$base_rps" 'BEGIN { printf "%.2f", a / b }')
  echo "   $c connections: vrk serve $vrk_rps/s (p99 $vrk_p99 ms); baseline $base_rps/s (p99 $base_p99 ms); ratio $ratio (target >= 0.8)"
done
echo

# ---- b. a pipeline with 1,000 runs, one of them active ------------------------------------------
api POST /api/projects '{"name":"bench"}' >/dev/null
slow=$'schema: mirvek/v1\nstages:\n  - name: wait\n    jobs:\n      - name: wait\n        steps:\n          - name: sleep\n            run: sleep 600\n'
api POST /api/projects/bench/pipelines "$(jq -n --arg y "$slow" '{name:"busy",yaml:$y}')" >/dev/null
busy="$work/workspace/bench/pipelines/busy"
build=$(api POST /api/projects/bench/pipelines/busy/run | jq -r '.data.buildId')
# 1,000 finished runs beside the active one: copies of its record under new ids.
sleep 1
python3 - "$busy/.mirvek-ci/builds" "$build" <<'PY'
import json, sys, os
folder, active = sys.argv[1], sys.argv[2]
rec = json.load(open(os.path.join(folder, active + ".json")))
for i in range(1000):
    r = dict(rec)
    bid = "20240101-%06d.%09d" % (i // 60 * 100 + i % 60, i)
    r["build_id"] = bid
    r["status"] = "success"
    r["started_at"] = "2024-01-01T00:%02d:%02dZ" % (i // 60 % 60, i % 60)
    r["finished_at"] = r["started_at"]
    with open(os.path.join(folder, bid + ".json"), "w") as f:
        json.dump(r, f, indent=2)
PY
read -r rps p99 <<<"$(wrk_run "http://127.0.0.1:$port/api/projects/bench/pipelines/busy" 2)"
read -r lrps lp99 <<<"$(wrk_run "http://127.0.0.1:$port/api/projects/bench/pipelines" 2)"
t0=$(now); (cd "$busy" && "$vrk" history >/dev/null); t1=$(now)
hist_ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')
echo "b. 1,000 runs recorded, one active:"
echo "   GET .../pipelines/busy:  $rps/s, p99 $p99 ms (target < 100 ms)"
echo "   GET .../pipelines (tiles read every record): $lrps/s, p99 $lp99 ms"
echo "   baseline, reading the 1,000 records once (vrk history in the pipeline folder): $hist_ms ms"
api POST "/api/projects/bench/pipelines/busy/runs/$build/cancel" >/dev/null
echo "   the active run after cancel: $(wait_done bench busy "$build")"
echo

# ---- c. 200 steps ------------------------------------------------------------------------------
steps=200
yaml=$(awk -v n=$steps 'BEGIN {
  print "schema: mirvek/v1"; print "stages:"; print "  - name: build"
  print "    jobs:"; print "      - name: many"; print "        steps:"
  for (i = 0; i < n; i++) { printf "          - name: s%d\n            run: echo step %d\n", i, i }
}')
api POST /api/projects/bench/pipelines "$(jq -n --arg y "$yaml" '{name:"steps",yaml:$y}')" >/dev/null
cli="$work/cli"; mkdir -p "$cli"; printf 'name: steps\n%s\n' "$yaml" >"$cli/mirvek-ci.yaml"
awk -v n=$steps 'BEGIN { for (i = 0; i < n; i++) printf "sh -c \"echo step %d\"\n", i }' >"$cli/spawning.sh"
# Both runs are timed by their own records (start to finish, the same span for both: snapshot,
# steps, settling), so the client's polling and process start-up stay out of the figure; the
# wall-clock times are shown beside them.
secs() { awk -v d="$1" 'BEGIN { if (d ~ /ms$/) { sub(/ms$/, "", d); print d / 1000 }
  else if (d ~ /m/) { split(d, p, "m"); sub(/s$/, "", p[2]); print p[1] * 60 + p[2] }
  else { sub(/s$/, "", d); print d + 0 } }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }
best_api=""; best_cli=""; best_sh=""; wall_api=""; wall_cli=""
for r in 1 2 3 4 5; do
  t0=$(now); b=$(api POST /api/projects/bench/pipelines/steps/run | jq -r '.data.buildId')
  # Waiting reads the record's first "status" line (the build's own) with one grep every 0.1 s,
  # so the waiting takes next to no CPU from the run it waits for.
  recfile="$work/workspace/bench/pipelines/steps/.mirvek-ci/builds/$b.json"
  st=""
  for _ in $(seq 3000); do
    st=$(grep -m1 '"status"' "$recfile" 2>/dev/null | sed 's/.*: "\(.*\)".*/\1/')
    case "$st" in success|failed|cancelled) break ;; esac
    sleep 0.1
  done
  t1=$(now)
  [ "$st" = success ] || { echo "managed run ended $st" >&2; exit 1; }
  wall_api=$(min "$(elapsed "$t0" "$t1")" "$wall_api")
  best_api=$(min "$(secs "$(api GET "/api/projects/bench/pipelines/steps/runs/$b" | jq -r '.data.duration')")" "$best_api")
  t0=$(now); (cd "$cli" && "$vrk" run >/dev/null); t1=$(now)
  wall_cli=$(min "$(elapsed "$t0" "$t1")" "$wall_cli")
  rec=$(ls -t "$cli"/.mirvek-ci/builds/*.json | head -1)
  best_cli=$(min "$(secs "$(jq -r '.duration' "$rec")")" "$best_cli")
  t0=$(now); (cd "$cli" && sh spawning.sh >/dev/null); t1=$(now)
  best_sh=$(min "$(elapsed "$t0" "$t1")" "$best_sh")
done
per_step() { awk -v a="$1" -v b="$2" -v n=$steps 'BEGIN { printf "%.2f", (a - b) * 1000 / n }'; }
o_api=$(per_step "$best_api" "$best_sh"); o_cli=$(per_step "$best_cli" "$best_sh")
echo "c. $steps one-line steps (best of 5 each, run one after the other; time from each run's record):"
echo "   managed run started over the API: $best_api s  (wall, POST to seeing the final record: $wall_api s)"
echo "   vrk run of the same pipeline:     $best_cli s  (wall, process start to exit: $wall_cli s)"
echo "   sh -c for each command:           $best_sh s"
echo "   overhead per step: managed $o_api ms, vrk run $o_cli ms; ratio $(awk -v a="$o_api" -v b="$o_cli" 'BEGIN { printf "%.2f", a / b }') (target < 1.3)"
echo

# ---- d. a large masked output ------------------------------------------------------------------
secret="s3cr3t-Tok3n-42"
big=$(cat <<EOF2
schema: mirvek/v1
parameters:
  - name: api_token
    secret: true
stages:
  - name: out
    jobs:
      - name: out
        steps:
          - name: print
            run: "awk -v s=\${params.api_token} 'BEGIN { line = sprintf(\"%1000s\", \"\"); gsub(/ /, \"x\", line); for (i = 0; i < $MB * 1024; i++) print s line }'"
EOF2
)
api POST /api/projects/bench/pipelines "$(jq -n --arg y "$big" '{name:"big",yaml:$y}')" >/dev/null
# The peak is counted from here: the kernel resets it on "5" in clear_refs.
echo 5 >"/proc/$server/clear_refs"
idle=$(rss_kb "$server" VmRSS)
t0=$(now)
b=$(api POST /api/projects/bench/pipelines/big/run "{\"params\":{\"api_token\":\"$secret\"}}" | jq -r '.data.buildId')
st=$(wait_done bench big "$b"); t1=$(now)
peak=$(rss_kb "$server" VmHWM)
data="$work/workspace/bench/pipelines/big/.mirvek-ci"
node="$data/logs/nodes/$b/stage-000-job-000-step-000.log"
leaks=$( (grep -c "$secret" "$data/logs/$b.log" "$node" || true) | awk -F: '{ s += $2 } END { print s + 0 }')
echo "d. one step printing $MB MB with the secret in every 1 KB line: $st in $(elapsed "$t0" "$t1") s"
echo "   run log $(du -m "$data/logs/$b.log" | cut -f1) MB, step node log $(du -m "$node" | cut -f1) MB; lines holding the secret: $leaks"
echo "   server RSS just after start $((fresh / 1024)) MB; before this run $((idle / 1024)) MB, peak during it $((peak / 1024)) MB: $(((peak - idle) / 1024)) MB above (target < 64 MB)"
