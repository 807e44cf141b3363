#!/usr/bin/env bash
# usage: bench/desktop_bench.sh BUILD_DIR
# The desktop benchmarks (desktop_bench.mjs): the program in BUILD_DIR against bare_webkit, on a
# private Xvfb with a window manager (openbox) inside a private D-Bus session, with home folders
# of their own. Both show the pages the program embedded, with the same WebKit settings from the
# environment. Prints ratios only.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ -z "${VELMORA_BENCH_INNER:-}" ]]; then
  build=$(cd "${1:?usage: desktop_bench.sh BUILD_DIR}" && pwd)
  app=$build/velmora
  bare=$build/bench/bare_webkit
  stamp=$build/src/desktop/assets/embedded.stamp
  for file in "$app" "$bare" "$stamp"; do
    if [[ ! -e "$file" ]]; then
      echo "desktop bench: $file is missing; build velmora and bench/bare_webkit first" >&2
      exit 1
    fi
  done
  for tool in xvfb-run openbox dbus-run-session WebKitWebDriver node xprop; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "desktop bench: $tool is not installed; skipped"
      exit 0
    fi
  done
  # The folder the program's pages were embedded from (the stamp's first line).
  pages=$(head -n 1 "$stamp")
  work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench.XXXXXX")
  # A service the bus started may still create a folder in the home as it ends: sweep twice.
  trap 'rm -rf "$work"; sleep 1; rm -rf "$work"' EXIT
  mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/runtime" "$work/run"
  chmod 700 "$work/runtime"
  # Start-up signed in, over a 1,000,000-row cache and over an empty one: two config and data
  # folders, the same settings (a closed local port as the server).
  fill=$build/bench/fill_cache
  for kind in large empty; do
    mkdir -p "$work/$kind/config/net.orbenic.news" "$work/$kind/data"
    printf '{"server_url":"http://127.0.0.1:9","token":"bench","username":"bench","cache_retention_days":30}' \
      >"$work/$kind/config/net.orbenic.news/settings.json"
  done
  if [[ -x "$fill" ]]; then
    "$fill" "$work/large/data/net.orbenic.news" bench 1000000 &&
      "$fill" "$work/empty/data/net.orbenic.news" bench 0 || exit 1
  fi
  # The program turns accelerated compositing off by default; the bare program gets the same.
  env -u WAYLAND_DISPLAY -u GDK_BACKEND -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY \
    HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
    XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" NO_AT_BRIDGE=1 \
    WEBKIT_DISABLE_COMPOSITING_MODE=1 VELMORA_BENCH_INNER=1 VELMORA_BIN="$app" \
    VELMORA_RUN_DIR="$work/run" VELMORA_LARGE_HOME="$work/large" VELMORA_EMPTY_HOME="$work/empty" \
    timeout 600 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
    dbus-run-session -- "$here/desktop_bench.sh" "$app" "$bare" "$pages" 2>"$work/stderr.log"
  code=$?
  if [[ $code -ne 0 ]]; then
    tail -n 30 "$work/stderr.log" >&2
    [[ -s "$work/run/velmora.log" ]] && tail -n 30 "$work/run/velmora.log" >&2
  fi
  exit $code
fi

# Inside: our own display and session bus.
openbox >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null' EXIT
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
node "$here/desktop_bench.mjs" "$@"
