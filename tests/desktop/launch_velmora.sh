#!/bin/sh
# WebKitWebDriver starts this in place of the program (same arguments and environment). It keeps
# the program's output, process id and exit code in $VELMORA_RUN_DIR for the desktop tests.
# The program's parent is a keeper of its own, so that its exit code is still written when the
# driver kills this script as soon as the program has ended.
run=$VELMORA_RUN_DIR
(
  "$VELMORA_BIN" "$@" >>"$run/velmora.log" 2>&1 &
  pid=$!
  echo "$pid" >"$run/velmora.pid"
  wait "$pid"
  code=$?
  echo "$code" >"$run/velmora.exit.tmp" && mv "$run/velmora.exit.tmp" "$run/velmora.exit"
  exit "$code"
) &
keeper=$!
# Asked to stop: stop the program (its keeper then records the code).
trap 'kill "$(cat "$run/velmora.pid" 2>/dev/null)" 2>/dev/null' TERM INT
while :; do
  wait "$keeper"
  code=$?
  # A trapped signal ends the wait early: wait again while the keeper runs.
  kill -0 "$keeper" 2>/dev/null || break
done
exit "$code"
