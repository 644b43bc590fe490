#!/usr/bin/env bash
# run-corpus.sh VTREPLAY [CORPUS_DIR]: replays every case of index.tsv with
# VTREPLAY (COLS ROWS FILE, and --scrollback COLS ROWS FILE) and compares the
# output with cases/NAME.expected and cases/NAME.expected-sb. A mismatch
# prints a unified diff (expected -> vtreplay) and fails, unless the case is
# listed in known-mismatches.tsv (name<TAB>reason): then it is reported and
# counted as skipped. An entry NAME.expected or NAME.expected-sb excuses only
# that one comparison. A replay that fails, or a missing expected file, always
# fails. Ends with "corpus: N passed, M failed, K skipped".
set -uo pipefail
replay=${1:?usage: run-corpus.sh VTREPLAY [CORPUS_DIR]}
corpus=${2:-$(cd "$(dirname "$0")" && pwd)}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

declare -A known=()
if [[ -f $corpus/known-mismatches.tsv ]]; then
  while IFS=$'\t' read -r name reason; do
    [[ -z $name || $name == \#* ]] && continue
    known[$name]=${reason:-no reason given}
  done <"$corpus/known-mismatches.tsv"
fi

passed=0 failed=0 skipped=0 cases=0
while IFS=$'\t' read -r name cols rows _; do
  cases=$((cases + 1))
  ok=1 broken=0 unexplained=0 excused=
  for kind in expected expected-sb; do
    args=("$cols" "$rows" "$corpus/cases/$name.vt")
    [[ $kind == expected-sb ]] && args=(--scrollback "${args[@]}")
    want=$corpus/cases/$name.$kind
    got=$tmp/$name.$kind
    if [[ ! -f $want ]]; then
      echo "$name: missing $kind output (run update-expected.sh)"
      ok=0 broken=1
      continue
    fi
    if ! "$replay" "${args[@]}" >"$got" 2>"$got.err"; then
      echo "$name: vtreplay ${args[*]} failed:"
      head -n 20 "$got.err"
      ok=0 broken=1
      continue
    fi
    if ! cmp -s "$want" "$got"; then
      echo "$name: $kind differs (${cols}x$rows)"
      if [[ -v "known[$name]" ]]; then
        ok=0
      elif [[ -v "known[$name.$kind]" ]]; then
        excused=$name.$kind
      else
        ok=0 unexplained=1
        diff -u --label "$name.$kind" --label vtreplay "$want" "$got"
      fi
    elif [[ -v "known[$name.$kind]" ]]; then
      echo "$name: $kind matches now; drop $name.$kind from known-mismatches.tsv"
    fi
  done
  if ((ok)) && [[ -z $excused ]]; then
    passed=$((passed + 1))
    [[ -v "known[$name]" ]] && echo "$name: matches now; drop it from known-mismatches.tsv"
  elif ((broken == 0 && unexplained == 0)); then
    skipped=$((skipped + 1))
    [[ -n $excused ]] && echo "$name: known mismatch: ${known[$excused]}"
    [[ -v "known[$name]" ]] && echo "$name: known mismatch: ${known[$name]}"
  else
    failed=$((failed + 1))
    echo "$name: FAILED"
  fi
done < <(awk -F'\t' 'NR > 1 && NF >= 3 && $1 !~ /^#/' "$corpus/index.tsv")

for key in "${!known[@]}"; do
  name=${key%.expected-sb}
  name=${name%.expected}
  grep -q "^$name	" "$corpus/index.tsv" || echo "known-mismatches.tsv names $key, which is no case"
done
((cases)) || { echo "corpus: no cases in $corpus/index.tsv"; exit 1; }
echo "corpus: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
