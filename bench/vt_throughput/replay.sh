#!/usr/bin/env bash
# Whole-process replay of generated streams: our `vtreplay COLS ROWS FILE`
# beside the reference's `ghostty-oracle COLS ROWS FILE`, run alternately the
# same way, several repetitions; prints the medians of CPU time (user+sys),
# wall time and peak RSS, and the ratio reference/ours of CPU time.
#
#   bench/vt_throughput/replay.sh [-b BUILD] [-B OTHER] [-m MIB] [-r REPS] [-s a,b] [--callgrind]
#
#   -b BUILD      build folder (default build/release)
#   -B OTHER      another build folder whose vtreplay runs too, as "before"
#                 (an older commit, to compare in one run)
#   -m MIB        size of each stream in MiB (default 64)
#   -r REPS       repetitions per program and stream (default 5)
#   -s STREAMS    streams to run (default numbered,program_output; any name
#                 vt_throughput --write knows)
#   --callgrind   also count the instructions of one run of each program
#                 (valgrind --tool=callgrind; slow, but the same under load)
#
# The reference is $VT_ORACLE (default: ghostty-oracle beside the reference
# emulators, ../shared/tools/vt-oracle from the repository or from the main
# checkout of a worktree); without it only
# our figures are printed. The machine's load average is printed before and
# after: on a loaded machine trust CPU time and instruction counts over wall time.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build/release
before=
mib=64
reps=5
streams=numbered,program_output
callgrind=0
while [[ $# -gt 0 ]]; do
  case $1 in
    -b) build=$2; shift 2 ;;
    -B) before=$2/src/vt/vtreplay; shift 2 ;;
    -m) mib=$2; shift 2 ;;
    -r) reps=$2; shift 2 ;;
    -s) streams=$2; shift 2 ;;
    --callgrind) callgrind=1; shift ;;
    *) echo "usage: $0 [-b BUILD] [-B OTHER] [-m MIB] [-r REPS] [-s a,b] [--callgrind]" >&2; exit 2 ;;
  esac
done
ours=$build/src/vt/vtreplay
gen=$build/bench/vt_throughput/vt_throughput
ref=${VT_ORACLE:-}
if [[ -z $ref ]]; then
  # beside the repository, or beside the main checkout of this worktree
  ref=$top/../shared/tools/vt-oracle/ghostty-oracle
  common=$(git -C "$top" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
  [[ -x $ref || -z $common ]] || ref=$(dirname "$(dirname "$common")")/shared/tools/vt-oracle/ghostty-oracle
fi
[[ -x $ours && -x $gen ]] || { echo "replay.sh: build $build first" >&2; exit 2; }
[[ -z $before || -x $before ]] || { echo "replay.sh: no $before" >&2; exit 2; }
if ! [[ -x $ref ]] || ! "$ref" --version >/dev/null 2>&1; then
  echo "replay.sh: no reference at $ref (set VT_ORACLE); ours alone" >&2
  ref=
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run LABEL CMD...: one timed run; appends "cpu wall rss_kib" to $work/LABEL.
run() {
  local label=$1
  shift
  /usr/bin/time -f '%U %S %e %M' -o "$work/t" "$@" >/dev/null
  awk '{ printf "%.3f %.3f %d\n", $1 + $2, $3, $4 }' "$work/t" >>"$work/$label"
}

# median FILE COLUMN
median() {
  sort -g -k"$2,$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# instructions CMD...: instructions of one run, counted by callgrind.
instructions() {
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    awk '/Collected :/ { n = $NF } END { print n }'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
printf '%-24s %-10s %8s %8s %8s %14s\n' stream program "cpu s" "wall s" "rss MiB" instructions
IFS=, read -r -a names <<<"$streams"
for name in "${names[@]}"; do
  read -r cols rows < <("$gen" --write="$name" --bytes=$((mib * 1048576)) "$work/$name.vt")
  for ((i = 0; i < reps; i++)); do
    [[ -z $before ]] || run "$name.before" "$before" "$cols" "$rows" "$work/$name.vt"
    run "$name.ours" "$ours" "$cols" "$rows" "$work/$name.vt"
    [[ -z $ref ]] || run "$name.ref" "$ref" "$cols" "$rows" "$work/$name.vt"
  done
  for who in before ours ref; do
    [[ -f $work/$name.$who ]] || continue
    case $who in
      before) prog=$before ;;
      ours) prog=$ours ;;
      *) prog=$ref ;;
    esac
    count=-
    [[ $callgrind == 0 ]] || count=$(instructions "$prog" "$cols" "$rows" "$work/$name.vt")
    printf '%-24s %-10s %8s %8s %8.1f %14s\n' "$name (${cols}x$rows)" "$who" \
      "$(median "$work/$name.$who" 1)" "$(median "$work/$name.$who" 2)" \
      "$(awk '{ print $1 / 1024 }' <<<"$(median "$work/$name.$who" 3)")" "$count"
  done
  if [[ -n $ref ]]; then
    for who in before ours; do
      [[ -f $work/$name.$who ]] || continue
      awk -v a="$(median "$work/$name.ref" 1)" -v b="$(median "$work/$name.$who" 1)" -v n="$name" \
        -v w="$who" 'BEGIN { if (b > 0) printf "%-24s reference/%s cpu: %.2fx\n", n, w, a / b }'
    done
  fi
  rm -f "$work/$name.vt"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
