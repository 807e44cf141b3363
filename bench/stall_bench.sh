#!/usr/bin/env bash
# usage: bench/stall_bench.sh BUILD_DIR
# The stall benchmarks (stall_bench.mjs): what hostile and long message bodies and a burst of
# live messages cost the page, on a private Xvfb with a window manager, like the feed benchmarks.
# Prints ratios (memory beside a plain body's). Takes about twenty minutes (STALL_BENCH_PARTS
# picks parts, see stall_bench.mjs).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
VELMORA_BENCH_SCRIPT=stall_bench.mjs exec "$here/feed_bench.sh" "$@"
