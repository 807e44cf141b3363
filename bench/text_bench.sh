#!/usr/bin/env bash
# usage: bench/text_bench.sh BUILD_DIR
# The share poster and the search box on hostile and long texts in the real program
# (text_bench.mjs), against the test service, on a private Xvfb with a window manager (openbox)
# inside a private D-Bus session, with home folders of their own. Prints ratios.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ -z "${VELMORA_BENCH_INNER:-}" ]]; then
  build=$(cd "${1:?usage: text_bench.sh BUILD_DIR}" && pwd)
  app=$build/velmora
  service=$build/velmora-test-service
  for file in "$app" "$service"; do
    if [[ ! -e "$file" ]]; then
      echo "text bench: $file is missing; build velmora and the test service first" >&2
      exit 1
    fi
  done
  for tool in xvfb-run openbox dbus-run-session WebKitWebDriver node xprop; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "text bench: $tool is not installed; skipped"
      exit 0
    fi
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-text-bench.XXXXXX")
  # A service the bus started may still create a folder in the home as it ends: sweep twice.
  trap 'rm -rf "$work"; sleep 1; rm -rf "$work"' EXIT
  mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/runtime" "$work/run" \
           "$work/artifacts"
  chmod 700 "$work/runtime"
  env -u WAYLAND_DISPLAY -u GDK_BACKEND -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY \
    HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
    XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" NO_AT_BRIDGE=1 \
    VELMORA_BENCH_INNER=1 VELMORA_BIN="$app" VELMORA_TEST_SERVICE="$service" \
    VELMORA_RUN_DIR="$work/run" ARTIFACTS_DIR="$work/artifacts" \
    timeout 1800 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
    dbus-run-session -- "$here/text_bench.sh" 3>&1 >"$work/bus.log" 2>"$work/stderr.log"
  code=$?
  if [[ $code -ne 0 ]]; then
    tail -n 30 "$work/stderr.log" >&2
    [[ -s "$work/run/velmora.log" ]] && tail -n 30 "$work/run/velmora.log" >&2
  fi
  exit $code
fi

# Inside: our own display and session bus; the figures go to the caller's output (descriptor 3).
exec 1>&3 3>&-
openbox >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null' EXIT
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
node "$here/text_bench.mjs"
