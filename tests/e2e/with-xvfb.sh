#!/usr/bin/env bash
# Runs a command under its own Xvfb (display picked by the server, so parallel tests never
# collide), then stops that server by its pid. Screen size from XVFB_SCREEN (1920x1080x24). The
# server never resets (-noreset). By default it resets when its last client leaves. An
# application started again right after it quit has been seen waiting for the server's greeting
# then: its connection accepted, never served. The server logs each client it admits and each that
# leaves (-audit 4) to the file TAVRIN_XVFB_LOG names, for a test to show when a client never got
# its connection.
set -euo pipefail
dfile=$(mktemp)
export TAVRIN_XVFB_LOG
TAVRIN_XVFB_LOG=$(mktemp)
Xvfb -displayfd 3 -screen 0 "${XVFB_SCREEN:-1920x1080x24}" -nolisten tcp -noreset -audit 4 3>"$dfile" 2>"$TAVRIN_XVFB_LOG" &
xpid=$!
trap 'kill "$xpid" 2>/dev/null || true; wait "$xpid" 2>/dev/null || true; rm -f "$dfile" "$TAVRIN_XVFB_LOG"' EXIT
for _ in $(seq 200); do
  [ -s "$dfile" ] && break
  kill -0 "$xpid" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$dfile" ] || { echo "Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$dfile")"
"$@"
