#!/usr/bin/env bash
# What a person at a terminal waits for during `vrk run`:
#   a. Ctrl-C to exit: SIGINT sent while a step runs `sleep 100` in a three-level process tree,
#      time until vrk has exited (and nothing of the tree is left);
#   b. live output: a single-job stage whose step echoes a line; time from the echo until the line
#      is on the terminal of a tmux session (captured with tmux capture-pane in a tight loop).
# Each is repeated and the median printed, with the spread.
#
#   bench/console_bench.sh              (builds build/vrk first)
#   VRK_BIN=path bench/console_bench.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ROUNDS=${VRK_BENCH_ROUNDS:-5}
if [ -n "${VRK_BIN:-}" ]; then
  vrk=$(realpath "$VRK_BIN")
else
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$ROOT/build" --target vrk >/dev/null
  vrk="$ROOT/build/vrk"
fi
command -v tmux >/dev/null || { echo "tmux is missing (Debian package: tmux)" >&2; exit 1; }

work=$(mktemp -d /tmp/vrk-console-bench.XXXXXX)
session="vrk-bench-$$"
trap 'tmux kill-session -t "$session" 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME="$work/home" MIRVEK_APP_DATA_DIR="$work/appdata"
mkdir -p "$HOME"

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%s (min %s, max %s)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

# a. Ctrl-C to exit.
mkdir -p "$work/cancel" && cd "$work/cancel"
cat > mirvek-ci.yaml <<'YAML'
schema: mirvek/v1
name: cancel-bench
stages:
  - name: build
    jobs:
      - name: nap
        steps:
          - name: tree
            run: |
              sh -c 'sh -c "sleep 100"' &
              touch started
              wait
YAML
for _ in $(seq 1 "$ROUNDS"); do
  rm -f started
  setsid "$vrk" run > run.out 2>&1 &
  pid=$!
  while [ ! -e started ]; do sleep 0.01; done
  sleep 0.2
  t0=$(date +%s%N)
  kill -INT "$pid"
  wait "$pid" || true
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000000 ))
done > "$work/cancel.ms"
left=$(pgrep -f "sleep 100" | wc -l || true)
echo "a. SIGINT to exit, three-level tree of sleep 100: median $(median < "$work/cancel.ms") ms; sleep processes left: $left"

# b. Live output on a terminal.
mkdir -p "$work/live" && cd "$work/live"
cat > mirvek-ci.yaml <<'YAML'
schema: mirvek/v1
name: live-bench
stages:
  - name: build
    jobs:
      - name: talk
        steps:
          - name: echo
            run: sleep 0.5; date +%s%N > echo.at; echo LIVE-MARKER-LINE; sleep 1
YAML
for _ in $(seq 1 "$ROUNDS"); do
  rm -f echo.at
  tmux kill-session -t "$session" 2>/dev/null || true
  tmux new-session -d -s "$session" -x 160 -y 50 "cd '$work/live' && '$vrk' run; sleep 5"
  seen=""
  for _ in $(seq 1 2000); do
    if tmux capture-pane -p -t "$session" | grep -q '^LIVE-MARKER-LINE'; then seen=$(date +%s%N); break; fi
  done
  at=$(cat echo.at)
  echo $(( (seen - at) / 1000000 ))
done > "$work/live.ms"
echo "b. echo to terminal line, single-job stage: median $(median < "$work/live.ms") ms"
