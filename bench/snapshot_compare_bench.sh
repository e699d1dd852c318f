#!/usr/bin/env bash
# The latest comparison of a managed pipeline over HTTP against the command line on the same pair:
# a pipeline folder of 10,000 small text files is captured by a run, 100 of the files are changed,
# a second run captures it again; then
#   a. GET .../snapshots/compare/latest (both snapshot views with their file lists and the summary),
#   b. `vrk snapshot diff <older> <newer>` in the pipeline folder (loads both, prints the summary),
# each timed REPEAT times; the medians and their ratio are printed.
#
#   bench/snapshot_compare_bench.sh path/to/vrk        (builds nothing)
#   REPEAT=9 FILES=20000 bench/snapshot_compare_bench.sh build/vrk
# Needs curl and jq.
set -euo pipefail

vrk=$(realpath "${1:?usage: $0 path/to/vrk}")
REPEAT=${REPEAT:-7}
FILES=${FILES:-10000}
CHANGED=${CHANGED:-100}
for tool in curl jq python3; do
  command -v $tool >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/vrk-snapshot-compare-bench.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export MIRVEK_APP_DATA_DIR="$work/appdata" MIRVEK_PROJECTS_WORKSPACE="$work/workspace"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
url="http://127.0.0.1:$port"
mkdir -p "$work/cwd"
(cd "$work/cwd" && exec "$vrk" serve --port "$port" --no-file-log >"$work/serve.out" 2>&1) &
server=$!
for _ in $(seq 200); do curl -sf "$url/api/health" >/dev/null && break; sleep 0.05; done
curl -sf "$url/api/health" >/dev/null || { echo "server did not start" >&2; cat "$work/serve.out" >&2; exit 1; }

api() {  # api METHOD PATH [JSON]
  if [ "$1" = GET ]; then curl -sS "$url$2"
  else curl -sS -X "$1" -H 'Content-Type: application/json' --data-binary "${3:-}" "$url$2"; fi
}
yaml=$'schema: mirvek/v1\nstages:\n  - name: build\n    jobs:\n      - name: main\n        steps:\n          - name: hello\n            run: echo hello\n'
api POST /api/projects '{"name":"bench"}' >/dev/null
api POST /api/projects/bench/pipelines "$(jq -n --arg y "$yaml" '{name:"cmp",yaml:$y}')" >/dev/null
pipe="$MIRVEK_PROJECTS_WORKSPACE/bench/pipelines/cmp"
[ -d "$pipe" ] || { echo "pipeline folder $pipe missing" >&2; exit 1; }

# FILES files of about 200 bytes in 100 folders.
python3 - "$pipe/src" "$FILES" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%03d" % (i % 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.txt" % i), "w") as f:
        f.write(("line %d of file %d\n" % (0, i)) * 10)
EOF

run_to_end() {
  local id s
  id=$(api POST /api/projects/bench/pipelines/cmp/run | jq -r '.data.buildId')
  for _ in $(seq 6000); do
    s=$(api GET "/api/projects/bench/pipelines/cmp/runs/$id" | jq -r '.data.status')
    case "$s" in success|failed|cancelled) break ;; esac
    sleep 0.05
  done
  [ "$s" = success ] || { echo "run $id ended $s" >&2; exit 1; }
  echo "$id"
}
older=$(run_to_end)
python3 - "$pipe/src" "$FILES" "$CHANGED" <<'EOF'
import os, sys
root, n, k = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
step = max(1, n // k)
for i in range(0, step * k, step):
    with open(os.path.join(root, "d%03d" % (i % 100), "f%05d.txt" % i), "a") as f:
        f.write("changed\n")
EOF
newer=$(run_to_end)

latest=$(api GET /api/projects/bench/pipelines/cmp/snapshots/compare/latest)
echo "$latest" | jq -e --arg c "$older..$newer" --argjson k "$CHANGED" \
  '.data.comparisonId == $c and .data.summary.modified_count == $k' >/dev/null \
  || { echo "unexpected comparison: $(echo "$latest" | head -c 400)" >&2; exit 1; }
files=$(echo "$latest" | jq '.data.newerSnapshot.total_file_count')
bytes=$(echo -n "$latest" | wc -c)
(cd "$pipe" && "$vrk" snapshot diff "$older" "$newer" | grep -q "Modified:   $CHANGED") \
  || { echo "vrk snapshot diff disagrees" >&2; exit 1; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
time_ms() {  # time_ms COMMAND...: wall time in milliseconds
  local a b
  a=$(date +%s%N); "$@" >/dev/null; b=$(date +%s%N)
  echo $(( (b - a) / 1000000 ))
}
http_ms=$(for _ in $(seq "$REPEAT"); do
  time_ms curl -sf -o /dev/null "$url/api/projects/bench/pipelines/cmp/snapshots/compare/latest"
done | median)
cli_ms=$(cd "$pipe" && for _ in $(seq "$REPEAT"); do
  time_ms "$vrk" snapshot diff "$older" "$newer"
done | median)

echo "machine: $(nproc) cores; $(uname -sm); $REPEAT repetitions, medians"
echo "snapshots: $older and $newer, $files files each, $CHANGED changed"
echo "GET .../snapshots/compare/latest: ${http_ms} ms (reply $bytes bytes, both file lists included)"
echo "vrk snapshot diff (same pair):     ${cli_ms} ms (process start included)"
awk -v h="$http_ms" -v c="$cli_ms" 'BEGIN { if (c > 0) printf "ratio HTTP / CLI: %.2f\n", h / c; else print "ratio: n/a" }'
