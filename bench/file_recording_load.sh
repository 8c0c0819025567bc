#!/usr/bin/env bash
# Frames a file → gain → WAV recording loses under load. A 20 s stereo noise file (no zero sample,
# no period) goes through -6 dB into a float WAV recording, `tavrin-engine run` for 24 s: once on
# an idle machine (the reference) and then under each load, every round. Each recording is
# compared frame by frame with the reference over the file's length: frames that differ, frames
# of silence in place of the file, and the recorder's own "paddedFrames" and "error".
#   bench/file_recording_load.sh [ROUNDS] [LOADS...]
#     LOADS: none io vm procs mixed (default: all); ENGINE=path picks another engine build, NICE=n
#     runs it at that nice level (as a desktop session under a parallel build may).
# The engine and the loads run on cores 0-5 (taskset), as a parallel build and test suites would.
# Loads: io = stress-ng --io 8 --hdd 4 (sync() storms and disk writes: page-cache and disk
# pressure); vm = stress-ng --vm 6 of 512 MB (memory churn, page reclaim); procs = 8 busy loops
# per core plus stress-ng --fork 4 (many short processes); mixed = all of them at once.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
shift || true
loads=("$@")
[ ${#loads[@]} -gt 0 ] || loads=(none io vm procs mixed)
engine=${ENGINE:-build/tools/tavrin-engine}
[ -x "$engine" ] || { echo "build $engine first" >&2; exit 1; }
command -v stress-ng >/dev/null || { echo "needs stress-ng (apt-get install -y stress-ng)" >&2; exit 1; }
home=$(mktemp -d)
load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
trap 'stop_load; rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache NO_COLOR=1
pin="taskset -c 0-5"

ffmpeg -nostdin -loglevel error -y -f lavfi \
  -i "anoisesrc=color=white:amplitude=0.5:seed=7:sample_rate=48000:duration=20[l];anoisesrc=color=white:amplitude=0.5:seed=8:sample_rate=48000:duration=20[r];[l][r]amerge=inputs=2,aeval=val(0)+0.01*sgn(val(0))|val(1)+0.01*sgn(val(1))" \
  -c:a pcm_f32le "$home/noise.wav"
graph() {
  cat <<JSON
{"nodes": [{"id": "f", "kind": "audioFile", "data": {"filePath": "$home/noise.wav"}},
           {"id": "g", "kind": "gain", "data": {"gainDb": -6}},
           {"id": "rec", "kind": "fileRecording", "data": {"filePath": "$1", "format": {"kind": "wav", "bitDepth": "f32"}}}],
 "edges": [{"id": "e1", "source": "f", "target": "g"}, {"id": "e2", "source": "g", "target": "rec"}]}
JSON
}

start_load() {
  local io=(--io 8 --hdd 4 --hdd-bytes 256M --temp-path "$home")
  local vm=(--vm 6 --vm-bytes 512M)
  case $1 in
    none) return ;;
    io) $pin stress-ng "${io[@]}" --quiet >/dev/null 2>&1 & load_pids+=($!) ;;
    vm) $pin stress-ng "${vm[@]}" --quiet >/dev/null 2>&1 & load_pids+=($!) ;;
    procs | mixed)
      for c in 0 1 2 3 4 5; do
        for _ in 1 2 3 4 5 6 7 8; do taskset -c $c sh -c 'while :; do :; done' & load_pids+=($!); done
      done
      local more=(--fork 4)
      [ "$1" = mixed ] && more+=("${io[@]}" "${vm[@]}")
      $pin stress-ng "${more[@]}" --quiet >/dev/null 2>&1 & load_pids+=($!)
      ;;
  esac
  sleep 3  # let the load settle in
}

# One run: the recording, then the engine's event lines.
record() {
  graph "$2" >"$home/graph.json"
  rm -f "$2"
  local rc=0
  nice -n "${NICE:-0}" $pin "$engine" run "$home/graph.json" --seconds 24 >"$1.events" 2>"$1.log" || rc=$?
  if [ $rc -ne 0 ]; then
    echo "engine run failed with status $rc" >&2
    { grep -v " INFO " "$1.log" || true; } | tail -3 >&2
    { grep -v 'audio://meter\|_progress' "$1.events" || true; } | tail -3 >&2
  fi
}

compare() {
  python3 - "$@" <<'PY'
import array, json, sys

def samples(path):
    data = open(path, 'rb').read()
    at = 12
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], 'little')
        if tag == b'data':
            out = array.array('f')
            out.frombytes(data[at + 8:at + 8 + size - size % 4])
            return out
        at += 8 + size + (size & 1)
    return array.array('f')

load, reference, recorded, events = sys.argv[1:5]
ref, rec = samples(reference), samples(recorded)
file_frames = 20 * 48000
padded, error = 0, ''
for line in open(events):
    try:
        e = json.loads(line)
    except ValueError:
        continue
    p = e.get('payload', {})
    if e.get('event') == 'audio://recorder_progress' and p.get('nodeId') == 'rec':
        padded = max(padded, p.get('paddedFrames', 0))
        error = p.get('error', error)
differing = silent = 0
first = None
for f in range(file_frames):
    a = rec[2 * f:2 * f + 2]
    if len(a) < 2 or a[0] != ref[2 * f] or a[1] != ref[2 * f + 1]:
        differing += 1
        if first is None: first = f
    if len(a) < 2 or (a[0] == 0.0 and a[1] == 0.0):
        silent += 1
print(f"{load:6} recorded {len(rec) // 2:8} frames  differing from the reference {differing:7}"
      f"{'' if first is None else f' (from {first / 48000:.3f} s)':18}  silent in the file's span {silent:7}"
      f"  paddedFrames {padded:6}  {error}")
PY
}

record "$home/reference" "$home/reference.wav"
echo "reference: $(python3 -c "import os; print(os.path.getsize('$home/reference.wav') // 8)") frames; load average $(cut -d' ' -f1 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  for load in "${loads[@]}"; do
    start_load "$load"
    avg=$(cut -d' ' -f1 /proc/loadavg)
    record "$home/$load" "$home/$load.wav"
    stop_load
    if [ -f "$home/$load.wav" ]; then
      echo "round $round, load average $avg: $(compare "$load" "$home/reference.wav" "$home/$load.wav" "$home/$load.events")"
    else
      echo "round $round, load average $avg: $load   no recording (the run did not start)"
    fi
  done
done
