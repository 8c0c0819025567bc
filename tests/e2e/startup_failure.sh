#!/usr/bin/env bash
# A start-up whose account manager cannot open its session store stops with a panic carrying the
# store's error, and that panic is in the crash log: the log is set up before the account.
#   startup_failure.sh PROGRAM IDENTIFIER STORE_ID    (under tests/e2e/with-xvfb.sh)
# IDENTIFIER names the program's data folder (the crash log), STORE_ID the session store's.
set -euo pipefail
program=$1
identifier=$2
store_id=$3
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache NO_COLOR=1
data=$XDG_DATA_HOME/$identifier
# A folder where the store's file should be: it opens, but cannot be read.
mkdir -p "$XDG_DATA_HOME/$store_id/tavrin-auth.json"

status=0
timeout 120 "$program" >"$home/out.log" 2>"$home/err.log" || status=$?
fail() { echo "startup_failure: $1" >&2; cat "$home/out.log" "$home/err.log" >&2; exit 1; }
[ "$status" -eq 101 ] || fail "exit status $status, not 101"
grep -q "panicked" "$home/err.log" || fail "no panic report on standard error"
grep -q "cannot read" "$home/err.log" || fail "the panic report does not carry the store's error"
crashes=$data/logs/crashes.jsonl
[ -s "$crashes" ] || fail "no crash record in $crashes"
grep -q "cannot read" "$crashes" || fail "the crash record does not carry the store's error: $(cat "$crashes")"
grep -q "app started" "$home/out.log" || fail "the setup step did not start"
echo "startup_failure: ok"
