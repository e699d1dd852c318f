#!/usr/bin/env bash
# What honouring .gitignore costs a capture: `vrk snapshot` of a 10,000-file tree (100 folders of
# 100 small files, none of them ignored, so both captures do the same reading) without a
# .gitignore, then with a root .gitignore of 20 typical patterns. Five runs of each after one
# warm-up capture (which stores the blobs); milliseconds per run.
#
#   bench/snapshot_gitignore_bench.sh build/vrk
set -euo pipefail
VRK=$(realpath "${1:-build/vrk}")
D=$(mktemp -d /tmp/vrk-gitignore-bench-XXXXXX)
trap 'rm -rf "$D"' EXIT
export HOME=$D/home MIRVEK_APP_DATA_DIR=$D/app MIRVEK_PROJECTS_WORKSPACE=$D/ws
mkdir -p "$HOME" "$D/p"
cd "$D/p"
for d in $(seq 1 100); do
  mkdir -p "src/d$d"
  for f in $(seq 1 100); do echo "x $d $f" > "src/d$d/f$f.c"; done
done
ms() { local s; s=$(date +%s%N); "$VRK" snapshot >/dev/null; echo $(( ($(date +%s%N) - s) / 1000000 )); }
"$VRK" snapshot >/dev/null
echo "no .gitignore (ms): $(for i in 1 2 3 4 5; do ms; done | tr '\n' ' ')"
printf '%s\n' '*.o' '*.a' 'out/' '/dist2/' '**/tmp/' '!keep.o' 'docs/**/*.html' '*.pyc' \
  '__pycache__/' '.venv/' 'coverage/' '*.gcda' '*.gcno' 'cmake-build-*/' '*.so' '*.swp' '/bin/' \
  '/obj/' 'gen-*' '[Bb]uild*/' > .gitignore
echo "20 patterns  (ms): $(for i in 1 2 3 4 5; do ms; done | tr '\n' ' ')"
