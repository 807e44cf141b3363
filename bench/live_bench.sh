#!/usr/bin/env bash
# usage: bench/live_bench.sh BUILD_DIR
# The live benchmarks (live_bench.mjs): CPU a live message costs, memory over a day's stream with
# the window closed and shown, and a long list's memory after it was scrolled back, on a private
# Xvfb with a window manager, like the feed benchmarks. Prints ratios only. Takes about an hour
# (LIVE_BENCH_SHORT=1: about 15 minutes; LIVE_BENCH_PARTS picks parts, see live_bench.mjs).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
VELMORA_BENCH_SCRIPT=live_bench.mjs exec "$here/feed_bench.sh" "$@"
