#!/usr/bin/env bash
# The editor's frame times and idle CPU in the real application (bench/editor_frames.mjs), under
# a private Xvfb, window manager and PipeWire session, with loopback only.
#   bench/editor_frames.sh     (build/tavrin must be built; TAVRIN_BINARY_DIR names another folder)
set -euo pipefail
cd "$(dirname "$0")/.."
export TAVRIN_BINARY_DIR=${TAVRIN_BINARY_DIR:-$PWD/build}
exec tests/support/loopback-only tests/support/pipewire-session with -- tests/e2e/with-xvfb.sh node bench/editor_frames.mjs
