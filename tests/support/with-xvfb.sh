#!/usr/bin/env bash
# Runs a command on an X server of its own: Xvfb picks a free display itself
# and names it once it listens, so parallel tests never race for one display
# (xvfb-run -a probes lock files, and two runs can pick the same number).
#
#   tests/support/with-xvfb.sh <command> [args...]
set -euo pipefail
(($#)) || { echo "with-xvfb.sh: no command" >&2; exit 2; }
fifo_dir=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$fifo_dir"' EXIT
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo_dir/display" 2>"$fifo_dir/xvfb.log" &
xvfb=$!
display=""
while [ -z "$display" ]; do
  kill -0 "$xvfb" 2>/dev/null || { echo "with-xvfb.sh: Xvfb did not start:" >&2; cat "$fifo_dir/xvfb.log" >&2; exit 2; }
  { read -r display <"$fifo_dir/display"; } 2>/dev/null || true
  [ -n "$display" ] || sleep 0.05
done
status=0
DISPLAY=:$display "$@" || status=$?
exit "$status"
