#!/usr/bin/env bash
# Times the file difference of two 2,000-line files against a release build of the snapshot
# library. Only the libraries the driver needs are built (in BUILD_DIR, default build-snapdiff-rel),
# then the driver is compiled against them and run.
#
# Environment: BUILD_DIR, ROUNDS.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$repo/build-snapdiff-rel}
ROUNDS=${ROUNDS:-9}
cmake -S "$repo" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRK_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j2 --target vrk_snapshot >/dev/null
g++ -std=c++23 -O2 -DNDEBUG -Wall -Wextra -Werror -I"$repo/src" "$repo/bench/file_diff_bench.cpp" \
  "$BUILD_DIR/libvrk_snapshot.a" "$BUILD_DIR/libvrk_store.a" "$BUILD_DIR/libvrk_pipeline.a" \
  "$BUILD_DIR/libvrk_base.a" -lfmt -lcrypto -lpthread -o "$BUILD_DIR/file_diff_bench"
"$BUILD_DIR/file_diff_bench" "$ROUNDS"
