#!/usr/bin/env bash
# usage: bench/sound_bench.sh BUILD_DIR
# The sound benchmarks (sound_bench.mjs): what the first new-message sound after a start costs
# the page and the message's notification, against the same with sound off, on a private Xvfb
# with a window manager, like the feed benchmarks. Prints ratios. Takes about a quarter of an
# hour (SOUND_BENCH_PARTS picks parts, SOUND_BENCH_ROUNDS the runs of each).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
VELMORA_BENCH_SCRIPT=sound_bench.mjs exec "$here/feed_bench.sh" "$@"
