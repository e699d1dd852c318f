#!/usr/bin/env bash
# Download of a 1 GiB artifact from `vrk serve`, on one fresh server:
#   - a file artifact (sent as itself): the GET (curl to /dev/null, median of 3) against `cat` of
#     the stored file (median of 3, page cache warm), measured in the same run;
#   - a folder artifact of the same 1 GiB in 16 files (sent as a .tar.gz made on the fly): the GET
#     against `tar -cf - | gzip -1` of the same folder (median of 3);
#   - for each, the server's peak RSS during the GETs above its RSS just before them (the peak is
#     reset through /proc/PID/clear_refs first, so the run that made the artifact does not count).
# The data is random, so compression gains nothing and costs the most it can.
#
#   bench/artifact_download_bench.sh                 (builds vrk in build-serve-rel)
#   VRK_BIN=build/vrk bench/artifact_download_bench.sh
# Needs curl, jq, python3 and about 3 GiB free in /tmp.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
for tool in curl jq python3 gzip tar; do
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

work=$(mktemp -d /tmp/vrk-artifact-bench.XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then { kill -9 "$server"; wait "$server"; } 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
seconds() {  # seconds CMD...: wall time of one run, output discarded
  local t0 t1
  t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
targz() { tar -C "$(dirname "$1")" -cf - "$(basename "$1")" | gzip -1; }

port=$(free_port)
export MIRVEK_APP_DATA_DIR="$work/app" MIRVEK_PROJECTS_WORKSPACE="$work/ws" HOME="$work"
"$vrk" serve --port "$port" --no-file-log >"$work/serve.out" 2>&1 &
server=$!
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.05; done
base="http://127.0.0.1:$port/api/projects/bench/pipelines/art"
post() { curl -sS -X POST -H 'Content-Type: application/json' --data-binary "$2" "$1"; }
post "http://127.0.0.1:$port/api/projects" '{"name":"bench"}' >/dev/null
yaml=$'schema: mirvek/v1\nstages:\n  - name: s\n    jobs:\n      - name: j\n        steps:\n          - name: make\n            run: |\n              mkdir -p dir && echo x > big.bin && echo y > dir/f\n            artifacts:\n              - big.bin\n              - dir\n'
post "http://127.0.0.1:$port/api/projects/bench/pipelines" "$(jq -n --arg y "$yaml" '{name:"art",yaml:$y}')" >/dev/null
build=$(post "$base/run" '{}' | jq -r '.data.buildId')
for _ in $(seq 400); do
  s=$(curl -sS "$base/runs/$build" | jq -r '.data.status')
  case "$s" in success|failed|cancelled) break ;; esac
  sleep 0.05
done
[ "$s" = success ] || { echo "run ended $s" >&2; exit 1; }
stored=$(curl -sS "$base/runs/$build/artifacts" | jq -r '.data.artifacts[] | select(.original_path == "big.bin") | .stored_path')
folder=$(dirname "$stored")/dir
# The stored copies grow to 1 GiB after the run: the download serves whatever lies there.
head -c 1G /dev/urandom >"$stored"
rm -f "$folder/f"
for i in $(seq 0 15); do dd if="$stored" of="$folder/part-$i.bin" bs=1M skip=$((i * 64)) count=64 status=none; done
file_url="$base/runs/$build/artifacts/download?stage=s&job=j&step=make&path=big.bin"
dir_url="$base/runs/$build/artifacts/download?stage=s&job=j&step=make&path=dir"

# The downloads are whole and exact before anything is timed.
[ "$(curl -sS "$file_url" | cmp - "$stored" && echo same)" = same ] || { echo "file download differs" >&2; exit 1; }
mkdir "$work/check"
curl -sS "$dir_url" | tar -xzf - -C "$work/check"
diff -r "$folder" "$work/check/dir" >/dev/null || { echo "folder download differs" >&2; exit 1; }
rm -rf "$work/check"

echo "machine: $(nproc) cores; $(uname -sm); work folder $work"
printf '%-22s %10s %10s %8s %8s %10s %10s %10s\n' case get_s base_s get_MBs base_MBs idle_kb peak_kb growth_kb
measure() {  # measure NAME URL BASELINE-CMD...
  local name=$1 url=$2; shift 2
  "$@" >/dev/null  # warm the page cache
  echo 5 >"/proc/$server/clear_refs"
  local idle; idle=$(rss_kb "$server" VmRSS)
  local gets=() bases=()
  for _ in 1 2 3; do
    gets+=("$(seconds curl -sS -o /dev/null "$url")")
    bases+=("$(seconds "$@")")
  done
  local peak; peak=$(rss_kb "$server" VmHWM)
  local g b
  g=$(printf '%s\n' "${gets[@]}" | median)
  b=$(printf '%s\n' "${bases[@]}" | median)
  printf '%-22s %10s %10s %8s %8s %10s %10s %10s\n' "$name" "$g" "$b" \
    "$(awk -v t="$g" 'BEGIN { printf "%.0f", 1024 / t }')" "$(awk -v t="$b" 'BEGIN { printf "%.0f", 1024 / t }')" \
    "$idle" "$peak" "$((peak - idle))"
}
measure "file 1GiB vs cat" "$file_url" cat "$stored"
measure "folder 1GiB vs tar|gz" "$dir_url" targz "$folder"
echo
echo "get_s/base_s: median wall time of 3; MB/s: 1024 MiB over that time."
echo "growth_kb: the server's peak RSS during the GETs above its RSS just before them."
