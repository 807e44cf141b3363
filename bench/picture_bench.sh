#!/usr/bin/env bash
# usage: bench/picture_bench.sh BUILD_DIR
# The picture benchmark (picture_bench.mjs): the page stall and the web process's memory while a
# message with a 16000 x 16000 picture arrives and opens, over a plain message; the same, the web
# process's CPU and whether it stays, for hostile SVG pictures over an ordinary one; a quick
# host's cover while a slow host drips 200 pictures, over the same alone; the requests of 300
# covers scrolled down and up twice, over a bare WebKitGTK page's. On a private Xvfb with a window
# manager, like the feed benchmarks. Prints ratios only; about a quarter of an hour.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
VELMORA_BENCH_SCRIPT=picture_bench.mjs exec "$here/feed_bench.sh" "$@"
