#!/usr/bin/env bash
# Start-up of the real application under a private Xvfb: time from launch to the splash mapped,
# time to the main window shown less the splash's own 4.2 s timer, and the resident memory of
# the idle application (its own process and WebKit's web and network processes).
#   bench/startup.sh [RUNS]        (build/tavrin must be built)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${TAVRIN_BENCH_INNER:-}" ]; then
  TAVRIN_BENCH_INNER=1 exec tests/e2e/with-xvfb.sh "$0" "$@"
fi
runs=${1:-5}
bin=build/tavrin
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache NO_COLOR=1

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
visible_sizes() {
  xdotool search --onlyvisible --name '^Tavrin$' 2>/dev/null | while read -r id; do
    xwininfo -id "$id" 2>/dev/null | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'
  done
}
rss_kb() {  # the process and its children
  local pid=$1 total=0 p
  for p in $pid $(ps -o pid= --ppid "$pid"); do
    total=$(( total + $(awk '/VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0) ))
  done
  echo "$total"
}

for run in $(seq "$runs"); do
  start=$(now_ms)
  "$bin" >"$home/app.log" 2>&1 &
  pid=$!
  until [ -n "$(visible_sizes)" ]; do sleep 0.005; done
  splash=$(( $(now_ms) - start ))
  until visible_sizes | grep -qx 1200x800; do sleep 0.005; done
  main=$(( $(now_ms) - start - 4200 ))
  sleep 3  # settle before reading memory
  own=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  all=$(rss_kb "$pid")
  echo "run $run: splash mapped ${splash} ms, main shown ${main} ms after launch (splash timer excluded), idle RSS ${own} kB (with WebKit processes ${all} kB)"
  kill -TERM "$pid"
  wait "$pid" || true
done
