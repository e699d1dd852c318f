#!/usr/bin/env bash
# GET of one step's node log of 5 MB and of 50 MB from `vrk serve`, each on a fresh server:
#   - the server's peak RSS above its idle size (the reply is streamed, so it must not grow with
#     the log);
#   - the time of the GET (curl to /dev/null, median of 5) against `cat` of the same file
#     (median of 5, page cache warm), measured in the same run.
#
#   bench/node_log_bench.sh                 (builds vrk in build-serve-rel)
#   VRK_BIN=build/vrk bench/node_log_bench.sh
# Needs curl and jq.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
for tool in curl jq python3; do
  command -v $tool >/dev/null || { echo "$tool is missing (apt-get install $tool)" >&2; exit 1; }
done
if [ -n "${VRK_BIN:-}" ]; then
  vrk=$(cd "$(dirname "$VRK_BIN")" && pwd)/$(basename "$VRK_BIN")
else
  BUILD="$ROOT/build-serve-rel"
  launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRK_TESTS=OFF "${launcher[@]}" >/dev/null
  cmake --build "$BUILD" --target vrk >/dev/null
  vrk="$BUILD/vrk"
fi

work=$(mktemp -d /tmp/vrk-nodelog-bench.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill -9 "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
seconds() {  # seconds CMD...: wall time of one run
  local t0 t1
  t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}

# A log of MB megabytes: ordinary lines with a colour sequence, quotes and markup in each.
make_log() {
  python3 - "$1" "$2" <<'PY'
import sys
mb, path = int(sys.argv[1]), sys.argv[2]
line = '\x1b[32mok\x1b[0m step output "quoted" <tag> & more text to fill the line ........ %08d\n'
with open(path, 'w') as f:
    n, size = 0, 0
    while size < mb * 1024 * 1024:
        s = line % n
        f.write(s); size += len(s); n += 1
PY
}

echo "machine: $(nproc) cores; $(uname -sm); work folder $work"
printf '%-8s %12s %12s %12s %10s %10s %8s\n' size idle_kb peak_kb growth_kb get_s cat_s ratio
for mb in 5 50; do
  port=$(free_port)
  export MIRVEK_APP_DATA_DIR="$work/app-$mb" MIRVEK_PROJECTS_WORKSPACE="$work/ws-$mb"
  "$vrk" serve --port "$port" --no-file-log >"$work/serve-$mb.out" 2>&1 &
  server=$!
  for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.05; done
  base="http://127.0.0.1:$port/api/projects/bench/pipelines/logs"
  post() { curl -sS -X POST -H 'Content-Type: application/json' --data-binary "$2" "$1"; }
  post "http://127.0.0.1:$port/api/projects" '{"name":"bench"}' >/dev/null
  yaml=$'schema: mirvek/v1\nstages:\n  - name: s\n    jobs:\n      - name: j\n        steps:\n          - name: out\n            run: echo hello\n'
  post "http://127.0.0.1:$port/api/projects/bench/pipelines" "$(jq -n --arg y "$yaml" '{name:"logs",yaml:$y}')" >/dev/null
  build=$(post "$base/run" '{}' | jq -r '.data.buildId')
  for _ in $(seq 400); do
    s=$(curl -sS "$base/runs/$build" | jq -r '.data.status')
    case "$s" in success|failed|cancelled) break ;; esac
    sleep 0.05
  done
  node=$(curl -sS "$base/runs/$build" | jq -r '.data.stages[0].jobs[0].steps[0].id')
  file=$(ls "$MIRVEK_PROJECTS_WORKSPACE"/bench/pipelines/logs/.mirvek-ci/logs/nodes/"$build"/*step-000.log)
  make_log "$mb" "$file"
  url="$base/runs/$build/logs?nodeId=$node"
  # Warm the server's code paths and the page cache with a small reply first.
  curl -sS "$base/runs/$build/logs" >/dev/null
  idle=$(rss_kb "$server" VmRSS)
  # Check the reply is whole and holds the log.
  got=$(curl -sS "$url" | jq -r '.data.content | length')
  [ "$got" -gt $((mb * 900000)) ] || { echo "reply too short: $got" >&2; exit 1; }
  gets=(); cats=()
  for _ in 1 2 3 4 5; do
    gets+=("$(seconds curl -sS -o /dev/null "$url")")
    cats+=("$(seconds cat "$file")")
  done
  peak=$(rss_kb "$server" VmHWM)
  g=$(printf '%s\n' "${gets[@]}" | median)
  c=$(printf '%s\n' "${cats[@]}" | median)
  printf '%-8s %12s %12s %12s %10s %10s %8s\n' "${mb}MB" "$idle" "$peak" "$((peak - idle))" "$g" "$c" \
    "$(awk -v a="$g" -v b="$c" 'BEGIN { printf "%.1f", a / b }')"
  kill "$server"; wait "$server" 2>/dev/null || true; server=""
done
echo
echo "growth_kb: the server's peak RSS during the GETs above its RSS just before them."
echo "ratio: GET time over cat time (cat includes starting the process, as curl does)."
