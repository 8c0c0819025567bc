#!/usr/bin/env bash
# Start-up, repeated RUNS times, each figure as median and spread (min..max):
#  - the engine: `tavrin-engine run GRAPH --seconds 0` (a file to a recording) against sox copying
#    the same file, both timed in the same run;
#  - the application under a private Xvfb: launch to the splash's MapNotify, launch to the main
#    window's MapNotify less the splash's own 4.2 s timer (both from X events, not polling), and
#    the resident memory of the idle application (its own process and WebKit's processes).
#   bench/startup.sh [RUNS]        (build/tavrin, build/tools/tavrin-engine and
#                                   build/tests/e2e/x_map_watch must be built)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${TAVRIN_BENCH_INNER:-}" ]; then
  TAVRIN_BENCH_INNER=1 exec tests/e2e/with-xvfb.sh "$0" "$@"
fi
runs=${1:-5}
bin=build/tavrin
engine=build/tools/tavrin-engine
watch=build/tests/e2e/x_map_watch
for f in "$bin" "$engine" "$watch"; do [ -x "$f" ] || { echo "build $f first" >&2; exit 1; }; done
home=$(mktemp -d)
watch_pid=
cleanup() {
  [ -z "$watch_pid" ] || kill "$watch_pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache NO_COLOR=1

now_ms() { date +%s%3N; }
# "median (min..max)" of the numbers on standard input.
summary() { sort -n | awk '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; printf "%g (%g..%g)", m, v[1], v[NR]}'; }
rss_kb() {  # the process and its children
  local pid=$1 total=0 p
  for p in $pid $(ps -o pid= --ppid "$pid"); do
    total=$(( total + $(awk '/VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0) ))
  done
  echo "$total"
}

# --- the engine against sox
sox -n -r 48000 -c 2 -b 16 "$home/tone.wav" synth 1 sine 1000 vol 0.5
cat >"$home/graph.json" <<JSON
{"nodes": [{"id": "f", "kind": "audioFile", "data": {"filePath": "$home/tone.wav"}},
           {"id": "o", "kind": "fileRecording",
            "data": {"filePath": "$home/out.wav", "format": {"kind": "wav", "bitDepth": "i16"}}}],
 "edges": [{"id": "e1", "source": "f", "target": "o"}]}
JSON
: >"$home/engine.ms"
: >"$home/sox.ms"
for _ in $(seq "$runs"); do
  rm -f "$home/out.wav" "$home/sox.wav"
  t0=$(now_ms)
  "$engine" run "$home/graph.json" --seconds 0 >/dev/null 2>"$home/engine.log" || { cat "$home/engine.log" >&2; exit 1; }
  t1=$(now_ms)
  sox "$home/tone.wav" "$home/sox.wav" trim 0 0
  t2=$(now_ms)
  echo $(( t1 - t0 )) >>"$home/engine.ms"
  echo $(( t2 - t1 )) >>"$home/sox.ms"
done
engine_med=$(summary <"$home/engine.ms")
sox_med=$(summary <"$home/sox.ms")
ratio=$(awk -v e="${engine_med%% *}" -v s="${sox_med%% *}" 'BEGIN {printf "%.1f", e / (s > 0 ? s : 1)}')
echo "engine run --seconds 0: ${engine_med} ms; sox: ${sox_med} ms; ratio ${ratio}x"

# --- the application
mkfifo "$home/watch.in"
"$watch" <"$home/watch.in" >"$home/maps.jsonl" &
watch_pid=$!
exec 7>"$home/watch.in"
until grep -q '"ready"' "$home/maps.jsonl"; do sleep 0.01; done
# The "at" of the first map of a window named Tavrin after line FROM, with a size matching RE.
map_at() {
  tail -n +"$(( $1 + 1 ))" "$home/maps.jsonl" | grep '"event":"map"' | grep '"name":"Tavrin"' |
    grep -E "$2" | head -n1 | sed 's/.*"at":\([0-9]*\).*/\1/'
}
: >"$home/splash.ms"
: >"$home/main.ms"
for run in $(seq "$runs"); do
  from=$(wc -l <"$home/maps.jsonl")
  start=$(now_ms)
  "$bin" >"$home/app.log" 2>&1 &
  pid=$!
  deadline=$(( SECONDS + 120 ))
  until [ -n "$(map_at "$from" '"width":1200,"height":800')" ]; do
    kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ] || { echo "no main window" >&2; cat "$home/app.log" >&2; exit 1; }
    sleep 0.02
  done
  splash=$(( $(map_at "$from" '.') - start ))
  main=$(( $(map_at "$from" '"width":1200,"height":800') - start - 4200 ))
  echo "$splash" >>"$home/splash.ms"
  echo "$main" >>"$home/main.ms"
  sleep 3  # settle before reading memory
  own=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  all=$(rss_kb "$pid")
  echo "run $run: splash mapped ${splash} ms, main mapped ${main} ms after launch (splash timer excluded), idle RSS ${own} kB (with WebKit processes ${all} kB)"
  kill -TERM "$pid"
  wait "$pid" || true
done
echo "splash mapped: $(summary <"$home/splash.ms") ms; main window (less 4.2 s): $(summary <"$home/main.ms") ms"
