#!/usr/bin/env bash
# What each codec keeps of a tone under 10, 20 and 30 % loss, for one or more builds of
# tavrin-engine in the same run: the WebRTC loss test (two `tavrin-engine serve` runners in a
# namespace pair, nftables dropping that share of what reaches the receiver) is run RUNS times
# for each build, the builds taking turns, and the share of 20 ms windows within 1 dB of the tone
# is printed per build, codec and loss as min–max over the runs, with the longest gap.
#   bench/webrtc_loss.sh [RUNS [BUILD...]]   (default 3 runs of build/; a BUILD is a folder that
#                                            holds tools/tavrin-engine, e.g. a copy of an older one)
# Needs root (namespaces) and nftables; the test program must be built (ninja -C build).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
shift || true
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$PWD/build")
test_program=$(grep -o '"[^"]*" "--tavrin-test-source=tools/engine/webrtc_run_test.cpp"' \
  build/tools/engine/CTestTestfile.cmake | head -1 | cut -d'"' -f2)
[ -x "$test_program" ] || { echo "build the WebRTC run test first (ninja -C build)" >&2; exit 1; }
for b in "${builds[@]}"; do
  [ -x "$b/tools/tavrin-engine" ] || { echo "no $b/tools/tavrin-engine" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for ((run = 1; run <= runs; ++run)); do
  for i in "${!builds[@]}"; do
    TAVRIN_SOURCE_DIR=$PWD TAVRIN_BINARY_DIR=${builds[$i]} "$test_program" \
      --tavrin-test-source=tools/engine/webrtc_run_test.cpp --gtest_filter='*WhatEachCodecKeepsUnderLoss' \
      >"$work/$i.$run.log" 2>"$work/$i.$run.err" || true  # apart: the runners' stderr would split its lines
    # "opus at 30 % loss: keeps 76.9 % of the tone, longest gap 1088 ms, ..."
    sed -n 's/^\([a-z0-9-]*\) at \([0-9]*\) % loss: keeps \([0-9.]*\) % of the tone, longest gap \([0-9]*\) ms.*/\1 \2 \3 \4/p' \
      "$work/$i.$run.log" | sed "s/^/$i /" >>"$work/figures"
    echo "run $run of ${builds[$i]}: $(grep -c . "$work/$i.$run.log" || true) lines, load $(cut -d' ' -f1 /proc/loadavg)" >&2
  done
done

printf '%-40s %-8s %5s %15s %15s\n' build codec loss 'kept %' 'longest gap ms'
for i in "${!builds[@]}"; do
  for percent in 10 20 30; do
    for codec in opus pcm-i16 pcm-f32; do
      awk -v b="$i" -v p="$percent" -v c="$codec" -v name="${builds[$i]}" '
        $1 == b && $2 == c && $3 == p {
          n++; k = $4 + 0; g = $5 + 0
          if (n == 1 || k < kmin) kmin = k; if (n == 1 || k > kmax) kmax = k
          if (n == 1 || g < gmin) gmin = g; if (n == 1 || g > gmax) gmax = g
        }
        END {
          if (n == 0) printf "%-40s %-8s %4d%% %15s\n", name, c, p, "no figure"
          else printf "%-40s %-8s %4d%% %6.1f–%-5.1f(%d) %6d–%-6d\n", name, c, p, kmin, kmax, n, gmin, gmax
        }' "$work/figures"
    done
  done
done
