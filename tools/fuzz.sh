#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   tools/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
# Each target NAME runs over a copy of its seed corpus fuzz/NAME/corpus (when present).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build_dir=$(tools/setup.sh --fuzz | tail -n 1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for exe in "$build_dir"/fuzz/*/fuzz_*; do
    [ -x "$exe" ] || continue
    name=$(basename "$exe")
    corpus="$work/$name"
    mkdir -p "$corpus"
    seeds="fuzz/${name#fuzz_}/corpus"
    [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
    echo "fuzz: $name for ${seconds}s"
    if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$work/$name-" "$corpus" >"$work/$name.log" 2>&1; then
        echo "fuzz: $name FOUND A FAILURE"
        tail -n 60 "$work/$name.log"
        for a in "$work/$name"-*; do [ -f "$a" ] && { echo "input:"; xxd "$a" | head -40; }; done
        status=1
    else
        grep -E 'stat::number_of_executed_runs|Done' "$work/$name.log" | tail -n 2 || true
    fi
done
exit $status
