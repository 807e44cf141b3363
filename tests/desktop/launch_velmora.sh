#!/bin/sh
# WebKitWebDriver starts this in place of the program (same arguments and environment). It keeps
# the program's output, process id and exit code in $VELMORA_RUN_DIR for the desktop tests.
"$VELMORA_BIN" "$@" >>"$VELMORA_RUN_DIR/velmora.log" 2>&1 &
pid=$!
echo "$pid" >"$VELMORA_RUN_DIR/velmora.pid"
trap 'kill "$pid" 2>/dev/null' TERM INT
wait "$pid"
code=$?
echo "$code" >"$VELMORA_RUN_DIR/velmora.exit"
exit "$code"
