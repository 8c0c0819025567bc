#!/usr/bin/env bash
# A speaker under CPU load: `tavrin-engine run` plays a file through an equaliser to a speaker on
# a null sink of a private PipeWire session for SECONDS while one busy loop per core runs at the
# lowest priority. Prints the audio glitches the engine's health watch reported (output
# underruns among them) and whether its speaker worker was promoted to real time.
#   bench/speaker_stress.sh [SECONDS]        (build/tools/tavrin-engine must be built)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
engine=$PWD/build/tools/tavrin-engine
session=$PWD/tests/support/pipewire-session
[ -x "$engine" ] || { echo "build tavrin-engine first" >&2; exit 1; }

work=$(mktemp -d)
state=$work/session
load_pids=()
cleanup() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash "$session" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$session" start "$state"
# shellcheck disable=SC1091
source "$state/env"
bash "$session" sink "$state" stress.out

python3 - "$work" "$seconds" <<'PY'
import json, math, struct, sys, wave
work, seconds = sys.argv[1], int(sys.argv[2])
rate = 48000
period = [int(16000 * math.sin(2 * math.pi * 1000 * i / rate)) for i in range(48)]
one_second = b''.join(struct.pack('<hh', v, v) for v in period) * (rate // 48)
with wave.open(f'{work}/tone.wav', 'wb') as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate)
    for _ in range(seconds + 5): w.writeframes(one_second)
graph = {"nodes": [{"id": "f", "kind": "audioFile", "data": {"filePath": f"{work}/tone.wav"}},
                   {"id": "q", "kind": "eq", "data": {"gainsDb": [3, -2, 1, 0, 0, 2, -3, 1, 0, 2]}},
                   {"id": "s", "kind": "speaker", "data": {"deviceId": "stress.out"}}],
         "edges": [{"id": "a", "source": "f", "target": "q"}, {"id": "b", "source": "q", "target": "s"}]}
json.dump(graph, open(f'{work}/graph.json', 'w'))
PY

for _ in $(seq "$(nproc)"); do
  nice -n 19 bash -c 'while :; do :; done' &
  load_pids+=($!)
done
"$engine" run "$work/graph.json" --seconds "$seconds" >/dev/null 2>"$work/engine.log"

echo "cores loaded: ${#load_pids[@]}, run: ${seconds} s"
grep -o 'worker thread promoted to real-time worker="speaker"\|real-time promotion failed[^=]*worker="speaker"' "$work/engine.log" | sort | uniq -c || true
underrun=$({ grep 'audio glitch' "$work/engine.log" || true; } | { grep 'counter="OUTPUT_UNDERRUN_SAMPLES"' || true; } |
  sed -n 's/.* delta=\([0-9]*\).*/\1/p' | awk '{s += $1} END {print s + 0}')
echo "output underrun samples reported: $underrun"
echo "glitch records by counter:"
{ grep 'audio glitch' "$work/engine.log" || true; } | sed -n 's/.*counter="\([A-Z_]*\)".*/\1/p' | sort | uniq -c
echo "warnings: $(grep -c ' WARN ' "$work/engine.log" || true)"
grep ' WARN ' "$work/engine.log" | cut -c 28- | head -5 || true
