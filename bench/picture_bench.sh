#!/usr/bin/env bash
# usage: bench/picture_bench.sh BUILD_DIR
# The picture benchmark (picture_bench.mjs): the page stall and the web process's memory while a
# message with a 16000 x 16000 picture arrives and opens, over a plain message, on a private Xvfb
# with a window manager, like the feed benchmarks. Prints ratios only; a few minutes.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
VELMORA_BENCH_SCRIPT=picture_bench.mjs exec "$here/feed_bench.sh" "$@"
