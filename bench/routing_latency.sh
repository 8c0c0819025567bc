#!/usr/bin/env bash
# Routing latency of a capture-to-speaker path through `tavrin-engine run` on a private PipeWire
# session: impulses played into null sink A are captured as "monitor:A" and sent to a speaker on
# null sink B; one recording stream takes A's monitor on its left channel and B's on its right,
# so both are on one clock. The same route through `pw-loopback` is measured first, in the same
# session at the same quantum: what the server's capture and playback cost any client. Prints
# each impulse's delay, the median and the worst of both, and the median split into stages:
# the server's route, the speaker's fill target (queued ahead of the device), and the rest (the
# capture ring's backlog and where the blocks fall in the device's cycle).
#   bench/routing_latency.sh [IMPULSES [QUANTUM]]   (default 20 impulses, quantum 1024 frames;
#                                                    build/tools/tavrin-engine must be built)
#   TAVRIN_ENGINE=PATH measures another build of tavrin-engine (the one before a change, say).
set -euo pipefail
cd "$(dirname "$0")/.."
impulses=${1:-20}
quantum=${2:-1024}
engine=${TAVRIN_ENGINE:-$PWD/build/tools/tavrin-engine}  # another build to compare with
session=$PWD/tests/support/pipewire-session
[ -x "$engine" ] || { echo "build tavrin-engine first" >&2; exit 1; }

work=$(mktemp -d)
state=$work/session
router_pid='' recorder_pid=''
stop_pid() {  # PID: stops one process this script started
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop_pid "$recorder_pid"
  stop_pid "$router_pid"
  bash "$session" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$session" start "$state"
# shellcheck disable=SC1091
source "$state/env"
bash "$session" sink "$state" lat.a
bash "$session" sink "$state" lat.b
# Players and recorders ask for latencies of their own (pw-cat: 100 ms); the route is measured
# at one known device period.
pw-metadata -n settings 0 clock.force-quantum "$quantum" >/dev/null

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

# Plays the impulses into A with the router running and records A's and B's monitors to
# $work/NAME.wav.
record_route() {
  local name=$1
  # The router's stream is linked to B.
  wait_for 10 sh -c 'pw-link -l | grep -A1 "^lat.b:playback_FL$" | grep -q "|<-"'
  pw-record --target 0 -P '{ node.name = lat.rec }' --rate 48000 --channels 2 --format f32 "$work/$name.wav" &
  recorder_pid=$!
  wait_for 10 sh -c 'pw-link -i | grep -q "^lat.rec:input_FR$"'
  pw-link lat.a:monitor_FL lat.rec:input_FL
  pw-link lat.b:monitor_FL lat.rec:input_FR
  pw-play --target lat.a "$work/impulses.wav"
  stop_pid "$recorder_pid"
  recorder_pid=''
}

pw-loopback -C lat.a -P lat.b --capture-props='stream.capture.sink=true' >/dev/null 2>"$work/loopback.log" &
router_pid=$!
record_route loopback
stop_pid "$router_pid"
router_pid=''
wait_for 10 sh -c '! pw-link -l | grep -A1 "^lat.b:playback_FL$" | grep -q "|<-"'

seconds=$((impulses / 2 + 10))
# The xrun thread's debug record gives the capture ring's backlog once a second.
TAVRIN_LOG="info,audio::pipeline::meter=debug" NO_COLOR=1 \
  "$engine" run "$work/graph.json" --seconds "$seconds" >/dev/null 2>"$work/engine.log" &
router_pid=$!
wait_for 10 grep -q "pipeline built and running" "$work/engine.log"
record_route engine
stop_pid "$router_pid"
router_pid=''

python3 - "$work" "$impulses" "$quantum" <<'PY'
import re, statistics, struct, sys
work, n, quantum = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def delays(path):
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
    out = []
    for fa in a:
        later = [fb for fb in b if 0 <= fb - fa < 24000]
        if later: out.append((later[0] - fa) / 48.0)
    if len(out) < n:
        print(f'{path}: only {len(out)} of {n} impulses came through', file=sys.stderr)
    if not out: sys.exit(1)
    return out
medians = {}
for name in ('loopback', 'engine'):
    got = delays(f'{work}/{name}.wav')
    medians[name] = statistics.median(got)
    print(f'{name:8} delays ms:', ' '.join(f'{x:.1f}' for x in got))
    print(f'{name:8} impulses {len(got)}  median {medians[name]:.1f} ms  worst {max(got):.1f} ms')
e = quantum
target = 3072 if e < 1024 else min(e + 2048, max(3072, 48000 - (e + 2048)) if e + 2048 <= 48000 else 3072)
levels = [int(m.group(1)) for m in re.finditer(r'source ring level.*ring_level_samples=(\d+)', open(f'{work}/engine.log').read())]
# The first seconds are the start; the route is measured once it has settled.
backlog = statistics.median(levels[2:] or levels) / 2 / 48 if levels else 0.0
med, server, fill = medians['engine'], medians['loopback'], target / 48
print(f'quantum {quantum} frames = {quantum / 48:.1f} ms; engine median {med:.1f} ms =')
print(f'  {server:6.1f} ms  the server route (pw-loopback)')
print(f'  {fill:6.1f} ms  the speaker fill target, {target} frames ({100 * fill / med:.0f}% of the median)')
print(f'  {backlog:6.1f} ms  the capture ring backlog after a block (median of {len(levels)} readings)')
print(f'  {med - server - fill - backlog:6.1f} ms  the rest: where the blocks fall in the device cycle (the backlog is read once a second: roughly)')
PY
