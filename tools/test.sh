#!/usr/bin/env bash
# Sets up and builds (tools/setup.sh), then runs every test with ctest.
#   tools/test.sh [--sanitize=address|thread] [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
setup_args=()
ctest_args=()
for arg in "$@"; do
    case "$arg" in
        --sanitize=*) setup_args+=("$arg") ;;
        *) ctest_args+=("$arg") ;;
    esac
done
build_dir=$(tools/setup.sh "${setup_args[@]}" | tail -n 1)
jobs=$(nproc)
exec ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
