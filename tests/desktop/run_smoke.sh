#!/usr/bin/env bash
# usage: run_smoke.sh VELMORA_SELFTEST_EXECUTABLE
# Runs the program's self-check build on a private Xvfb with its own home folders, and no D-Bus
# session (so nothing is auto-launched that outlives the test). Exits with the program's code.
set -u
app=${1:?usage: run_smoke.sh VELMORA_SELFTEST_EXECUTABLE}
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "desktop_smoke: xvfb-run is not installed; skipped"
  exit 77
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/velmora-smoke.XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/config/net.orbenic.news" "$home/data" "$home/cache" "$home/run"
chmod 700 "$home/run"
# The bubble on, so that closing the main window shows it.
printf '{"bubble_enabled": true}\n' > "$home/config/net.orbenic.news/settings.json"

# The splash fallback is kept long enough for the splash page's own check to run first. The
# screen holds the whole 1280 x 840 workspace: on a smaller one it would be shrunk to fit.
env -u WAYLAND_DISPLAY -u GDK_BACKEND \
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" \
  DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 \
  VELMORA_SPLASH_TIMEOUT_MS=3000 VELMORA_TOAST_TIMEOUT_MS=500 \
  timeout 80 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$app" > "$home/out.log" 2>&1
code=$?
cat "$home/out.log"
if [[ $code -ne 0 ]]; then
  echo "desktop_smoke: velmora exited with $code"
  exit 1
fi
grep -q '^SELFTEST PASS$' "$home/out.log" || { echo "desktop_smoke: no pass line"; exit 1; }
