#!/usr/bin/env bash
# Masking stream writer throughput: 500 MiB of log text with a secret every KiB, fed in writes of
# 4-64 KiB, against a plain copy of the same writes to the same file (see masking_bench.cpp).
#
# Usage: bench/masking_bench.sh [MiB] [secrets]
# Environment: BUILD_DIR (default build-masking-bench), OUT (the output file, default in BUILD_DIR),
# MASKING_BENCH (a prebuilt driver). Without one, the driver is built with -DVRK_BENCH=ON; when
# the rest of the tree does not build in that configuration, it is compiled directly from the
# log-stream sources, which need nothing else.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$repo/build-masking-bench}
OUT=${OUT:-$BUILD_DIR/masking-bench.out}
mkdir -p "$BUILD_DIR"

if [[ -z "${MASKING_BENCH:-}" ]]; then
  if cmake -S "$repo" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRK_BENCH=ON \
      -DVRK_TESTS=OFF >/dev/null 2>&1 &&
    cmake --build "$BUILD_DIR" -j2 --target masking_bench >/dev/null 2>&1; then
    MASKING_BENCH=$BUILD_DIR/masking_bench
  else
    echo "masking_bench.sh: CMake build failed; compiling the driver directly" >&2
    g++ -std=c++23 -O3 -DNDEBUG -Wall -Wextra -Werror -I"$repo/src" \
      "$repo/bench/masking_bench.cpp" "$repo"/src/logs/{writer,sanitize,mask,stream_writer,job_buffer}.cpp \
      "$repo"/src/base/{error,json_writer}.cpp -lfmt -o "$BUILD_DIR/masking_bench_direct"
    MASKING_BENCH=$BUILD_DIR/masking_bench_direct
  fi
fi

"$MASKING_BENCH" "$OUT" "${1:-500}" "${2:-3}"
