#!/usr/bin/env bash
# What a running pipeline costs while nothing changes: CPU share and wake-ups per second of
# every thread of `tavrin-engine run`, read from /proc over a window that opens once the pipeline runs
# (a wake-up is a voluntary context switch: the thread slept and was woken). The graphs: a 48 kHz
# file to a WAV recording, the same through an equaliser and a loudness meter, a 44.1 kHz file
# to a recording (resampled), and a microphone through a gain to a speaker on a private PipeWire
# session (a tone source as the microphone, a null sink as the speaker).
#
#   bench/steady_state_cost.sh [SECONDS]      (default 10; the build must exist in build/)
#   TAVRIN_ENGINE=PATH measures another build of tavrin-engine (the one before a change, say).
set -euo pipefail
cd "$(dirname "$0")/.."
window="${1:-10}"
tool=${TAVRIN_ENGINE:-build/tools/tavrin-engine}  # another build to compare with
[ -x "$tool" ] || { echo "build $tool first" >&2; exit 1; }
work=$(mktemp -d)
session="$work/pipewire"
cleanup() {
  [ ! -d "$session" ] || tests/support/pipewire-session stop "$session" || true
  rm -rf "$work"
}
trap cleanup EXIT
hz=$(getconf CLK_TCK)

sox -n -r 48000 -c 2 -b 16 "$work/tone48.wav" synth $((window + 6)) sine 1000 vol 0.5
sox -n -r 44100 -c 2 -b 16 "$work/tone44.wav" synth $((window + 6)) sine 1000 vol 0.5

graph() {  # FILE EFFECTS_JSON_NODES EDGES_JSON
  cat >"$work/$1.json" <<JSON
{"nodes": [{"id": "f", "kind": "audioFile", "data": {"filePath": "$2"}} $3,
           {"id": "o", "kind": "fileRecording",
            "data": {"filePath": "$work/$1.wav", "format": {"kind": "wav", "bitDepth": "i16"}}}],
 "edges": $4}
JSON
}
graph plain "$work/tone48.wav" "" '[{"id": "e1", "source": "f", "target": "o"}]'
graph chain "$work/tone48.wav" ', {"id": "q", "kind": "eq", "data": {"gainsDb": [0,0,0,0,0,0,0,0,0,0]}},
           {"id": "l", "kind": "lufsMeter", "data": {}}' \
  '[{"id": "e1", "source": "f", "target": "q"}, {"id": "e2", "source": "q", "target": "l"},
    {"id": "e3", "source": "l", "target": "o"}]'
graph resampled "$work/tone44.wav" "" '[{"id": "e1", "source": "f", "target": "o"}]'

# Per thread: name, CPU ticks (user + system), voluntary context switches.
snapshot() {
  for t in /proc/"$1"/task/*; do
    [ -r "$t/stat" ] || continue
    local comm ticks sw
    # A thread may end between the listing and the reads: it is left out.
    comm=$(tr ' ' '_' <"$t/comm" 2>/dev/null) || continue
    ticks=$(sed 's/^.*) //' "$t/stat" 2>/dev/null | awk '{print $12 + $13}') || continue
    sw=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null) || continue
    echo "$(basename "$t") $comm $ticks $sw"
  done
}

measure() {  # NAME [LAUNCHER...]
  local name=$1
  shift
  rm -f "$work/$name.wav"
  local log="$work/$name.log"
  "$@" "$tool" run "$work/$name.json" --seconds $((window + 4)) >/dev/null 2>"$log" &
  local pid=$!
  # The window opens once the engine says the graph runs: a loaded machine may take seconds to
  # get there, and a window that opens earlier measures a process that is still starting.
  local deadline=$((SECONDS + 60))
  until grep -q "pipeline built and running" "$log"; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      echo "== $name: the pipeline never reported running" >&2
      cat "$log" >&2
      kill "$pid" 2>/dev/null || true
      wait "$pid" || true
      return 1
    fi
    sleep 0.05
  done
  snapshot "$pid" >"$work/a"
  local t0 t1
  t0=$(date +%s.%N)
  sleep "$window"
  snapshot "$pid" >"$work/b"
  t1=$(date +%s.%N)
  wait "$pid" || true
  echo "== $name"
  join "$work/a" "$work/b" | awk -v hz="$hz" -v secs="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" '
    { cpu = ($6 - $3) / hz / secs * 100; wake = ($7 - $4) / secs; tc += cpu; tw += wake
      printf "  %-16s %6.2f %% cpu %8.1f wake-ups/s\n", $2, cpu, wake }
    END { printf "  %-16s %6.2f %% cpu %8.1f wake-ups/s\n", "whole process", tc, tw }'
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
measure plain
measure chain
measure resampled

tests/support/pipewire-session start "$session" >/dev/null
tests/support/pipewire-session sink "$session" cost-speaker
tests/support/pipewire-session source "$session" cost-microphone
cat >"$work/devices.json" <<JSON
{"nodes": [{"id": "m", "kind": "microphone", "data": {"deviceId": "cost-microphone"}},
           {"id": "g", "kind": "gain", "data": {"gainDb": -6}},
           {"id": "s", "kind": "speaker", "data": {"deviceId": "cost-speaker"}}],
 "edges": [{"id": "e1", "source": "m", "target": "g"}, {"id": "e2", "source": "g", "target": "s"}]}
JSON
measure devices tests/support/pipewire-session run "$session" --
