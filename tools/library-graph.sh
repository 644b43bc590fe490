#!/usr/bin/env bash
# Prints how the libraries under src/ depend on each other, from CMake's own graph of the
# build: one line per library with what it links directly, leaving out what it already
# reaches through another of them (the README's graph is this output).
#   tools/library-graph.sh [BUILD_DIR]     (default build/release, made by tools/setup.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/release}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cmake --graphviz="$out/graph.dot" "$build_dir" >/dev/null

# The libraries that src/ defines (tests' and benchmarks' own are left out).
libraries=$(grep -rhoE 'add_library\(dera_[a-z_]+' src --include=CMakeLists.txt |
            sed 's/add_library(//' | sort -u | tr '\n' ' ')

awk -v libraries="$libraries" '
    BEGIN { n = split(libraries, list, " "); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
    /\[ label = / {
        match($0, /"node[0-9]+"/); id = substr($0, RSTART, RLENGTH)
        match($0, /label = "[^"]+"/); name[id] = substr($0, RSTART + 9, RLENGTH - 10)
    }
    / -> / {
        split($0, ends, " -> ")
        match(ends[1], /"node[0-9]+"/); a = name[substr(ends[1], RSTART, RLENGTH)]
        match(ends[2], /"node[0-9]+"/); b = name[substr(ends[2], RSTART, RLENGTH)]
        if ((a in wanted) && (b in wanted) && a != b) edge[a, b] = 1
    }
    function reaches(from, to,    k) {
        if ((from, to) in seen) return seen[from, to]
        seen[from, to] = 0
        for (k in wanted) if (((from, k) in edge) && (k == to || reaches(k, to))) {
            seen[from, to] = 1; break
        }
        return seen[from, to]
    }
    END {
        for (i = 1; i <= n; i++) {
            a = list[i]; line = ""
            for (j = 1; j <= n; j++) {
                b = list[j]
                if (!((a, b) in edge)) continue
                direct_only = 1
                for (k = 1; k <= n; k++) {
                    c = list[k]
                    if (c != b && ((a, c) in edge) && reaches(c, b)) { direct_only = 0; break }
                }
                if (direct_only) line = line " " b
            }
            printf "%-16s ->%s\n", a, (line == "" ? " (nothing)" : line)
        }
    }' "$out/graph.dot"
