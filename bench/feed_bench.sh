#!/usr/bin/env bash
# usage: bench/feed_bench.sh BUILD_DIR
# The feed benchmarks (feed_bench.mjs): the workspace's live list with a long history against a
# short one, the program idle against bare_webkit on a static page, and the sign-in card idle with
# its field focused against the same with a button focused, on a private Xvfb with a window
# manager (openbox) inside a private D-Bus session, with home folders of their own. Both programs
# get the same WebKit settings from the environment. Prints ratios only. Takes about an
# hour on a busy machine (FEED_BENCH_ROUNDS=1 for a third of it). The live benchmarks
# (live_bench.sh) run here too, with VELMORA_BENCH_SCRIPT=live_bench.mjs.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ -z "${VELMORA_BENCH_INNER:-}" ]]; then
  build=$(cd "${1:?usage: feed_bench.sh BUILD_DIR}" && pwd)
  app=$build/velmora
  bare=$build/bench/bare_webkit
  service=$build/bench/feed_service
  for file in "$app" "$bare" "$service"; do
    if [[ ! -e "$file" ]]; then
      echo "feed bench: $file is missing; build velmora, bench/bare_webkit and" \
           "bench/feed_service first" >&2
      exit 1
    fi
  done
  for tool in xvfb-run openbox dbus-run-session WebKitWebDriver node xprop xdotool getconf; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "feed bench: $tool is not installed; skipped"
      exit 0
    fi
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-feed-bench.XXXXXX")
  # A service the bus started may still create a folder in the home as it ends: sweep twice.
  trap 'rm -rf "$work"; sleep 1; rm -rf "$work"' EXIT
  mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/runtime" "$work/run"
  chmod 700 "$work/runtime"
  # The program turns accelerated compositing off by default; the bare program gets the same.
  # Each run of the program gets its own config, data and cache folders under run/.
  env -u WAYLAND_DISPLAY -u GDK_BACKEND -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY \
    HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
    XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" NO_AT_BRIDGE=1 \
    WEBKIT_DISABLE_COMPOSITING_MODE=1 VELMORA_BENCH_INNER=1 VELMORA_BIN="$app" \
    VELMORA_BENCH_SCRIPT="${VELMORA_BENCH_SCRIPT:-feed_bench.mjs}" \
    VELMORA_RUN_DIR="$work/run" \
    timeout 10800 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
    dbus-run-session -- "$here/feed_bench.sh" "$app" "$bare" "$service" \
    3>&1 >"$work/bus.log" 2>"$work/stderr.log"
  code=$?
  if [[ $code -ne 0 ]]; then
    tail -n 30 "$work/stderr.log" >&2
    [[ -s "$work/run/velmora.log" ]] && tail -n 30 "$work/run/velmora.log" >&2
  fi
  exit $code
fi

# Inside: our own display and session bus. The bus daemon and what it starts keep the outer
# output (bus.log); the figures go to the caller's (descriptor 3).
exec 1>&3 3>&-
openbox >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null' EXIT
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
node "$here/${VELMORA_BENCH_SCRIPT:-feed_bench.mjs}" "$1" "$2" "$3" "$here"
