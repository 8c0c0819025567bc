#!/usr/bin/env bash
# What a sink-monitor capture played on a speaker costs in `tavrin-engine run`, set against
# `pw-loopback` doing the same on the same private PipeWire session in the same window: both run
# side by side (a tone into sink A routed to sink B by the engine, into C routed to D by
# pw-loopback), so load on the machine weighs on both alike. Prints CPU share and wake-ups per
# second (voluntary context switches) of every thread of each, their sums and the ratios, and the
# resident memory of both.
#
#   bench/loopback_cost.sh [SECONDS [QUANTUM]]   (default 10 s at the desktop's usual period of 1024
#                                                 frames; build/tools/tavrin-engine must be built)
#   TAVRIN_ENGINE=PATH measures another build of tavrin-engine (the one before a change, say).
#   EVENTS=FILE keeps the engine's events (its meters among them) in FILE; by default they go to
#   /dev/null, where nobody hears them, and no meter thread ticks.
set -euo pipefail
cd "$(dirname "$0")/.."
window="${1:-10}"
quantum="${2:-1024}"
engine=${TAVRIN_ENGINE:-$PWD/build/tools/tavrin-engine}  # another build to compare with
session=$PWD/tests/support/pipewire-session
[ -x "$engine" ] || { echo "build $engine first" >&2; exit 1; }
[ -r /proc/self/schedstat ] || { echo "this kernel keeps no /proc/PID/schedstat" >&2; exit 1; }
command -v pw-loopback >/dev/null || { echo "pw-loopback is not installed" >&2; exit 1; }
work=$(mktemp -d)
state=$work/session
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  bash "$session" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$session" start "$state" >/dev/null
# shellcheck disable=SC1091
source "$state/env"
for sink in cost.a cost.b cost.c cost.d; do bash "$session" sink "$state" "$sink"; done
# The players ask for a latency of their own (pw-cat: 100 ms); both routes run at one known period.
pw-metadata -n settings 0 clock.force-quantum "$quantum" >/dev/null

wait_for() {  # SECONDS CMD...: polls CMD every 50 ms
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "timed out: $*" >&2; exit 1; }
    sleep 0.05
  done
}
linked_to() {  # SINK: something plays into the sink's playback port
  pw-link -l | grep -A1 "^$1:playback_FL$" | grep -q "|<-"
}

run_for=$((window + 30))
sox -n -r 48000 -c 2 -b 16 "$work/tone.wav" synth "$run_for" sine 1000 vol 0.5
pw-play --target cost.a "$work/tone.wav" &
pids+=($!)
pw-play --target cost.c "$work/tone.wav" &
pids+=($!)

cat >"$work/graph.json" <<JSON
{"nodes": [{"id": "m", "kind": "microphone", "data": {"deviceId": "monitor:cost.a"}},
           {"id": "s", "kind": "speaker", "data": {"deviceId": "cost.b"}}],
 "edges": [{"id": "e", "source": "m", "target": "s"}]}
JSON
"$engine" run "$work/graph.json" --seconds "$run_for" >"${EVENTS:-/dev/null}" 2>"$work/engine.log" &
engine_pid=$!
pids+=("$engine_pid")
pw-loopback -C cost.c -P cost.d --capture-props='stream.capture.sink=true' >/dev/null 2>"$work/loopback.log" &
loopback_pid=$!
pids+=("$loopback_pid")

wait_for 60 grep -q "pipeline built and running" "$work/engine.log"
wait_for 30 linked_to cost.b
wait_for 30 linked_to cost.d
# Both have filled their buffers and settled.
sleep 1

# Per thread: tid, name, nanoseconds on a CPU (the scheduler's count, finer than the clock ticks
# of /proc/PID/stat), voluntary context switches.
snapshot() {
  local t comm ns sw
  for t in /proc/"$1"/task/*; do
    # A thread may end between the listing and the reads: it is left out.
    comm=$(tr ' ' '_' <"$t/comm" 2>/dev/null) || continue
    ns=$(cut -d' ' -f1 "$t/schedstat" 2>/dev/null) || continue
    sw=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null) || continue
    echo "$(basename "$t") $comm $ns $sw"
  done | sort
}
snapshot "$engine_pid" >"$work/engine.a"
snapshot "$loopback_pid" >"$work/loopback.a"
t0=$(date +%s.%N)
sleep "$window"
snapshot "$engine_pid" >"$work/engine.b"
snapshot "$loopback_pid" >"$work/loopback.b"
t1=$(date +%s.%N)
secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')

report() {  # NAME: per-thread lines, then "total CPU WAKEUPS THREADS" on the last line
  echo "== $1"
  join "$work/$1.a" "$work/$1.b" | awk -v secs="$secs" '
    { cpu = ($6 - $3) / 1e9 / secs * 100; wake = ($7 - $4) / secs; tc += cpu; tw += wake; n++
      printf "  %-16s %6.2f %% cpu %8.1f wake-ups/s\n", $2, cpu, wake }
    END { printf "  %-16s %6.2f %% cpu %8.1f wake-ups/s  (%d threads)\n", "whole process", tc, tw, n
          printf "total %f %f\n", tc, tw > "/dev/stderr" }' 2>"$work/$1.total"
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores, window ${secs%.*} s, quantum $quantum"
report engine
report loopback
read -r _ engine_cpu engine_wake <"$work/engine.total"
read -r _ loop_cpu loop_wake <"$work/loopback.total"
awk -v ec="$engine_cpu" -v lc="$loop_cpu" -v ew="$engine_wake" -v lw="$loop_wake" 'BEGIN {
  printf "ratio engine / pw-loopback: cpu %.2fx, wake-ups %.2fx\n", (lc > 0 ? ec / lc : 0), (lw > 0 ? ew / lw : 0) }'
# Resident memory of each (all of it, then what is anonymous: heap, stacks, buffers).
rss() { awk '/^(VmRSS|RssAnon|RssFile):/ {printf "%s %.1f MB  ", $1, $2 / 1024}' "/proc/$1/status"; }
echo "memory engine:      $(rss "$engine_pid")"
echo "memory pw-loopback: $(rss "$loopback_pid")"
awk -v e="$(awk '/^VmRSS:/ {print $2}' "/proc/$engine_pid/status")" \
  -v l="$(awk '/^VmRSS:/ {print $2}' "/proc/$loopback_pid/status")" \
  'BEGIN { printf "ratio engine / pw-loopback: rss %.2fx\n", (l > 0 ? e / l : 0) }'
# SMAPS_OUT=FILE keeps the engine's mappings, for what holds its memory.
[ -z "${SMAPS_OUT:-}" ] || cp "/proc/$engine_pid/smaps" "$SMAPS_OUT"
grep -q "underrun\|glitch" "$work/engine.log" && grep "underrun\|glitch" "$work/engine.log" | head -5 >&2 || true
