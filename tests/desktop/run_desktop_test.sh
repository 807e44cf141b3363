#!/usr/bin/env bash
# usage: run_desktop_test.sh SCENARIO VELMORA TEST_SERVICE ARTIFACTS_DIR
# Runs one scenario of desktop_test.mjs (or the file SCENARIO_test.mjs) against the real program on a private X server (Xvfb)
# with a window manager (openbox), inside a private D-Bus session whose notification service
# (dunst) is watched by dbus-monitor, so the test can read every notice shown. Each run has its
# own home folders. Exits 77 (skipped) when a tool is missing. The screen is 1600x1000 unless
# VELMORA_DESKTOP_SCREEN asks for another WIDTHxHEIGHT.
set -u
scenario=${1:?usage: run_desktop_test.sh SCENARIO VELMORA TEST_SERVICE ARTIFACTS_DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ -z "${VELMORA_DESKTOP_INNER:-}" ]]; then
  app=${2:?} service=${3:?} artifacts=${4:?}
  for tool in xvfb-run Xvfb openbox dunst dbus-run-session dbus-monitor dbus-send \
              WebKitWebDriver node xprop xwininfo wmctrl xdotool import; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "desktop test $scenario: $tool is not installed; skipped"
      exit 77
    fi
  done
  # The accessibility tree is read with the system's Python and its AT-SPI bindings.
  if [[ $scenario == atspi ]] &&
     ! /usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null; then
    echo "desktop test $scenario: Python's AT-SPI bindings are not installed; skipped"
    exit 77
  fi
  # What Orca speaks: the system's Orca, run without sound.
  if [[ $scenario == orca ]] && ! command -v orca >/dev/null 2>&1; then
    echo "desktop test $scenario: Orca (Debian's orca) is not installed; skipped"
    exit 77
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-desktop-$scenario.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/home" "$work/config/net.orbenic.news" "$work/data" "$work/cache" \
           "$work/runtime" "$work/run" "$artifacts"
  chmod 700 "$work/runtime"
  # By default a screen large enough for the 1280 x 840 workspace with its title bar.
  screen=${VELMORA_DESKTOP_SCREEN:-1600x1000}
  if [[ ! $screen =~ ^[0-9]+x[0-9]+$ ]]; then
    echo "desktop test $scenario: VELMORA_DESKTOP_SCREEN must be WIDTHxHEIGHT, not $screen"
    exit 1
  fi
  env -u WAYLAND_DISPLAY -u GDK_BACKEND -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY \
    HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
    XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" NO_AT_BRIDGE=1 \
    VELMORA_DESKTOP_INNER=1 VELMORA_BIN="$app" VELMORA_TEST_SERVICE="$service" \
    VELMORA_RUN_DIR="$work/run" ARTIFACTS_DIR="$artifacts" NOTIFY_LOG="$work/run/notify.log" \
    timeout 230 xvfb-run -a -s "-screen 0 ${screen}x24 -nolisten tcp" \
    dbus-run-session -- "$here/$(basename "${BASH_SOURCE[0]}")" "$scenario" \
    3>&1 4>&2 >"$work/run/bus.log" 2>&1
  code=$?
  if [[ $code -ne 0 ]]; then
    for log in bus openbox dunst velmora; do
      if [[ -s "$work/run/$log.log" ]]; then
        echo "---- $log.log (last 40 lines)"
        tail -n 40 "$work/run/$log.log"
      fi
    done
  fi
  exit $code
fi

# Inside: our own display and session bus. The bus daemon and the services it starts keep the
# outer output (bus.log, shown on failure); the test's own output goes to the caller's.
exec 1>&3 2>&4 3>&- 4>&-
# Everything started here is stopped here, by id.
openbox >"$VELMORA_RUN_DIR/openbox.log" 2>&1 &
wm=$!
dunst >"$VELMORA_RUN_DIR/dunst.log" 2>&1 &
notifier=$!
dbus-monitor --session \
  "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
  >"$NOTIFY_LOG" 2>&1 &
monitor=$!
stop_helpers() {
  kill "$monitor" "$notifier" "$wm" 2>/dev/null
  wait "$monitor" "$notifier" "$wm" 2>/dev/null
}
trap stop_helpers EXIT

ready=0
restarts=0
for _ in $(seq 200); do
  # dunst can die while the display is still coming up on a loaded machine (seen several times
  # in a row under load): start it again while the wait lasts.
  if ! kill -0 "$notifier" 2>/dev/null && ((restarts < 20)); then
    restarts=$((restarts + 1))
    dunst >>"$VELMORA_RUN_DIR/dunst.log" 2>&1 &
    notifier=$!
  fi
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' &&
     dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
       grep -q 'boolean true' &&
     [[ -s "$NOTIFY_LOG" ]]; then
    ready=1
    break
  fi
  sleep 0.1
done
if [[ $ready -ne 1 ]]; then
  echo "desktop test $scenario: the window manager or the notification service did not start"
  exit 1
fi

# A scenario of desktop_test.mjs, or an area's own test file (NAME_test.mjs).
if [[ -f "$here/${scenario}_test.mjs" ]]; then
  node --test-reporter=spec "$here/${scenario}_test.mjs"
else
  node "$here/desktop_test.mjs" "$scenario"
fi
