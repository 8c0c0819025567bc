#!/usr/bin/env bash
# Routing latency of a capture-to-speaker path through `tavrin-engine run` on a private PipeWire
# session: impulses played into null sink A are captured as "monitor:A" and sent to a speaker on
# null sink B; one recording stream takes A's monitor on its left channel and B's on its right,
# so both are on one clock. Prints each impulse's delay, the median and the worst, and the share
# of the median that the speaker's fill target (queued ahead of the device) accounts for.
#   bench/routing_latency.sh [IMPULSES]        (build/tools/tavrin-engine must be built)
set -euo pipefail
cd "$(dirname "$0")/.."
impulses=${1:-20}
engine=$PWD/build/tools/tavrin-engine
session=$PWD/tests/support/pipewire-session
[ -x "$engine" ] || { echo "build tavrin-engine first" >&2; exit 1; }

work=$(mktemp -d)
state=$work/session
engine_pid='' recorder_pid=''
cleanup() {
  [ -n "$recorder_pid" ] && kill "$recorder_pid" 2>/dev/null && wait "$recorder_pid" 2>/dev/null || true
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null && wait "$engine_pid" 2>/dev/null || true
  bash "$session" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$session" start "$state"
# shellcheck disable=SC1091
source "$state/env"
bash "$session" sink "$state" lat.a
bash "$session" sink "$state" lat.b

# Poll `cmd` every 20 ms for at most `seconds`.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "timed out: $*" >&2; exit 1; }
    sleep 0.02
  done
}

python3 - "$work" "$impulses" <<'PY'
import json, struct, sys, wave
work, n = sys.argv[1], int(sys.argv[2])
rate, spacing, lead = 48000, 24000, 24000
frames = lead + n * spacing + rate
data = bytearray(4 * frames)
for k in range(n):
    struct.pack_into('<hh', data, 4 * (lead + k * spacing), 29000, 29000)
with wave.open(f'{work}/impulses.wav', 'wb') as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate); w.writeframes(bytes(data))
graph = {"nodes": [{"id": "m", "kind": "microphone", "data": {"deviceId": "monitor:lat.a"}},
                   {"id": "s", "kind": "speaker", "data": {"deviceId": "lat.b"}}],
         "edges": [{"id": "e", "source": "m", "target": "s"}]}
json.dump(graph, open(f'{work}/graph.json', 'w'))
PY

seconds=$((impulses / 2 + 10))
"$engine" run "$work/graph.json" --seconds "$seconds" >/dev/null 2>"$work/engine.log" &
engine_pid=$!
wait_for 10 grep -q "pipeline built and running" "$work/engine.log"

pw-record --target 0 -P '{ node.name = lat.rec }' --rate 48000 --channels 2 --format f32 "$work/both.wav" &
recorder_pid=$!
wait_for 10 sh -c 'pw-link -i | grep -q "^lat.rec:input_FR$"'
pw-link lat.a:monitor_FL lat.rec:input_FL
pw-link lat.b:monitor_FL lat.rec:input_FR
# The speaker's stream is linked to B.
wait_for 10 sh -c 'pw-link -l | grep -A1 "^lat.b:playback_FL$" | grep -q "|<-"'

quantum=$(pw-metadata -n settings 0 clock.force-quantum 2>/dev/null | sed -n "s/.*value:'\([0-9]*\)'.*/\1/p")
[ -n "$quantum" ] && [ "$quantum" != 0 ] || quantum=$(pw-metadata -n settings 0 clock.quantum 2>/dev/null |
  sed -n "s/.*value:'\([0-9]*\)'.*/\1/p")
quantum=${quantum:-1024}

pw-play --target lat.a "$work/impulses.wav"
kill "$recorder_pid"
wait "$recorder_pid" 2>/dev/null || true
recorder_pid=''

python3 - "$work/both.wav" "$impulses" "$quantum" <<'PY'
import statistics, struct, sys
path, n, quantum = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
d = open(path, 'rb').read()
i, body = 12, b''
while i < len(d):
    cid, size = d[i:i+4], struct.unpack('<I', d[i+4:i+8])[0]
    if cid == b'data':
        body = d[i+8:i+8+size]
        break
    i += 8 + size + (size & 1)
s = struct.unpack('<%df' % (len(body) // 4), body[:len(body) // 4 * 4])
def onsets(ch):
    out, last = [], -10**9
    for f in range(len(s) // 2):
        if abs(s[2 * f + ch]) > 0.3 and f - last > 12000:
            out.append(f); last = f
    return out
a, b = onsets(0), onsets(1)
delays = []
for fa in a:
    later = [fb for fb in b if 0 <= fb - fa < 24000]
    if later: delays.append((later[0] - fa) / 48.0)
if len(delays) < n:
    print(f'only {len(delays)} of {n} impulses came through', file=sys.stderr)
if not delays: sys.exit(1)
print('delays ms:', ' '.join(f'{x:.1f}' for x in delays))
e = quantum
target = 3072 if e < 1024 else min(e + 2048, max(3072, 48000 - (e + 2048)) if e + 2048 <= 48000 else 3072)
med, worst = statistics.median(delays), max(delays)
print(f'impulses {len(delays)}  median {med:.1f} ms  worst {worst:.1f} ms  quantum {quantum}')
print(f'fill target {target} frames = {target / 48:.1f} ms: {100 * target / 48 / med:.0f}% of the median')
PY
