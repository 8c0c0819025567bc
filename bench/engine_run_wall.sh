#!/usr/bin/env bash
# Wall time of `tavrin-engine run GRAPH --seconds 0` copying a 1 s WAV file into a WAV recording,
# against sox copying the same file, in alternating rounds; medians (min..max) and their ratio.
#   bench/engine_run_wall.sh [ROUNDS]     (ENGINE=path picks another engine build;
#                                          pin with taskset -c A,B to compare on fixed cores)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-11}
engine=${ENGINE:-build/tools/tavrin-engine}
[ -x "$engine" ] || { echo "build $engine first" >&2; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache NO_COLOR=1

now_ns() { date +%s%N; }
summary() { sort -n | awk '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; printf "%.1f (%.1f..%.1f)", m, v[1], v[NR]}'; }
median() { sort -n | awk '{v[NR]=$1} END {print NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

sox -n -r 48000 -c 2 -b 16 "$home/tone.wav" synth 1 sine 1000 vol 0.5
cat >"$home/graph.json" <<JSON
{"nodes": [{"id": "f", "kind": "audioFile", "data": {"filePath": "$home/tone.wav"}},
           {"id": "o", "kind": "fileRecording",
            "data": {"filePath": "$home/out.wav", "format": {"kind": "wav", "bitDepth": "i16"}}}],
 "edges": [{"id": "e1", "source": "f", "target": "o"}]}
JSON
: >"$home/engine.ms"
: >"$home/sox.ms"
run_engine() {
  rm -f "$home/out.wav"
  local t0 t1
  t0=$(now_ns)
  "$engine" run "$home/graph.json" --seconds 0 >/dev/null 2>"$home/engine.log" || { cat "$home/engine.log" >&2; exit 1; }
  t1=$(now_ns)
  echo "$(( (t1 - t0) / 1000 ))" | awk '{print $1 / 1000}' >>"$home/engine.ms"
}
run_sox() {
  rm -f "$home/sox.wav"
  local t0 t1
  t0=$(now_ns)
  sox "$home/tone.wav" "$home/sox.wav" trim 0 0
  t1=$(now_ns)
  echo "$(( (t1 - t0) / 1000 ))" | awk '{print $1 / 1000}' >>"$home/sox.ms"
}
for i in $(seq "$rounds"); do
  if (( i % 2 )); then run_engine; run_sox; else run_sox; run_engine; fi
done
e=$(median <"$home/engine.ms")
s=$(median <"$home/sox.ms")
echo "tavrin-engine run --seconds 0, file -> WAV: $(summary <"$home/engine.ms") ms"
echo "sox, the same copy:                       $(summary <"$home/sox.ms") ms"
awk -v e="$e" -v s="$s" 'BEGIN {printf "ratio engine / sox: %.1f\n", e / s}'
