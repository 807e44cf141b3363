#!/usr/bin/env bash
# usage: run_session_bus_test.sh VELMORA
# The program started where there is no D-Bus session bus runs one of its own, and that bus and
# everything it started end with the program: after a polite end (SIGTERM, as from 退出 or
# Ctrl+C) and after a crash (SIGKILL). Where a session bus exists the program starts none. Runs on
# a private Xvfb with its own home folders; exits 77 (skipped) when a tool is missing.
set -u
app=${1:?usage: run_session_bus_test.sh VELMORA}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ -z "${VELMORA_BUS_TEST_INNER:-}" ]]; then
  for tool in xvfb-run dbus-daemon dbus-run-session; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "desktop_session_bus: $tool is not installed; skipped"
      exit 77
    fi
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-bus.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  env -u WAYLAND_DISPLAY -u GDK_BACKEND -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR \
    -u NO_AT_BRIDGE VELMORA_BUS_TEST_INNER=1 VELMORA_BUS_TEST_WORK="$work" \
    timeout 170 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
    "$here/$(basename "${BASH_SOURCE[0]}")" "$app"
  exit $?
fi

work=$VELMORA_BUS_TEST_WORK
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Processes whose environment carries MARK: everything the program started, wherever it went
# (a bus passes its environment on to what it starts).
# One grep over every environment: a process each would take seconds on a busy machine.
marked() {
  local f p
  for f in $(grep -lsaz -- "^VELMORA_BUS_TEST_MARK=$1\$" /proc/[0-9]*/environ); do
    p=${f%/environ}
    echo "${p#/proc/} $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null | cut -c1-120)"
  done
}

# The dbus-daemon that PID started itself, if any.
own_bus_of() {
  local p
  local comm
  for p in /proc/[0-9]*; do
    read -r comm 2>/dev/null <"$p/comm" || continue
    [[ $comm == dbus-daemon ]] || continue
    [[ "$(awk '/^PPid:/ {print $2}' "$p/status" 2>/dev/null)" == "$1" ]] && echo "${p#/proc/}"
  done
}

# Calls COMMAND... every 0.2 s until it succeeds; fails after SECONDS.
wait_until() {  # SECONDS COMMAND...
  local limit=$(($(date +%s) + $1))
  shift
  until "$@"; do
    (($(date +%s) >= limit)) && return 1
    sleep 0.2
  done
}

# Starts the program under its own marker, in a fresh home.
start_program() {  # MARK [WRAPPER...]
  local mark=$1
  shift
  local home="$work/$mark"
  mkdir -p "$home/home" "$home/config" "$home/data" "$home/cache"
  env HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" VELMORA_BUS_TEST_MARK="$mark" \
    "$@" "$app" >"$home/out.log" 2>&1 &
  disown  # ended by signal on purpose: no job notice
}

program_pid() {  # MARK: the program's own pid among the marked processes
  marked "$1" | awk -v app="$app" 'index($2, app) == 1 {print $1; exit}'
}
program_runs() { [[ -n "$(program_pid "$1")" ]]; }
has_own_bus() { [[ -n "$(own_bus_of "$1")" ]]; }
nothing_left() { [[ -z "$(marked "$1")" ]]; }
# The accessibility bus is one of the services the session bus starts for the program's windows.
started_services() { marked "$1" | grep -q at-spi-bus-launcher; }
registry_runs() { marked "$1" | grep -q at-spi2-registryd; }
have_atspi=0
[[ -x /usr/libexec/at-spi-bus-launcher ]] && have_atspi=1

# Without a bus: the program's own bus, then each way of ending.
for ending in TERM KILL; do
  mark="own-$ending-$$"
  start_program "$mark"
  if ! wait_until 20 program_runs "$mark"; then
    fail "$ending: the program did not start"
    continue
  fi
  pid=$(program_pid "$mark")
  wait_until 20 has_own_bus "$pid" || fail "$ending: no bus of the program's own while it runs"
  if ((have_atspi)); then
    wait_until 20 started_services "$mark" || fail "$ending: the bus started no service"
    # What the bus and its services print (the accessibility bus's file limit, the registry's
    # greeting) stays off the program's terminal: once the registry runs, none of it is in the
    # program's output. Checked once, as each way of ending starts the same.
    if [[ $ending == TERM ]]; then
      wait_until 20 registry_runs "$mark" || fail "the accessibility registry did not start"
      if grep -E 'SpiRegistry|dbus-daemon|fd limit' "$work/$mark/out.log"; then
        fail "the bus's services printed on the program's terminal"
      fi
    fi
  fi
  kill -"$ending" "$pid"
  if wait_until 15 nothing_left "$mark"; then
    echo "ok: $ending: the program's own bus and what it started ended with it"
  else
    fail "$ending: left behind after the program ended:"
    marked "$mark"
    marked "$mark" | awk '{print $1}' | xargs -r kill -KILL 2>/dev/null
  fi
done

# With a bus: the program uses it and starts none.
mark="shared-$$"
start_program "$mark" dbus-run-session --
if ! wait_until 20 program_runs "$mark"; then
  fail "with a bus: the program did not start"
else
  pid=$(program_pid "$mark")
  # Its windows are up by the time the accessibility bus runs; a bus of its own would be earlier.
  if ((have_atspi)); then wait_until 20 started_services "$mark"; else sleep 3; fi
  if has_own_bus "$pid"; then
    fail "with a bus: the program started a bus of its own"
  else
    echo "ok: with a bus, the program starts none of its own"
  fi
  kill -TERM "$pid"
  wait_until 15 nothing_left "$mark" || fail "with a bus: processes left after the end"
fi

if ((failures > 0)); then
  for log in "$work"/*/out.log; do
    echo "---- $log (last 20 lines)"
    tail -n 20 "$log"
  done
  exit 1
fi
echo "desktop_session_bus: passed"
