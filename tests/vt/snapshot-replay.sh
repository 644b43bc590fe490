#!/usr/bin/env bash
# snapshot-replay.sh VTREPLAY CORPUS_DIR: replays every case of index.tsv once
# straight through and once replacing the terminal by its decoded snapshot at
# several byte offsets (some just inside escape sequences), with and without
# compressing the history there and with and without the history printed.
# Every output must equal the straight one. Ends with "snapshot replay: N cases".
set -uo pipefail
replay=${1:?usage: snapshot-replay.sh VTREPLAY CORPUS_DIR}
corpus=${2:?usage: snapshot-replay.sh VTREPLAY CORPUS_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Offsets: fractions of the file, and 1 and 3 bytes past an ESC found after
# a third and after two thirds of it.
offsets_of() {
    local file=$1 size
    size=$(stat -c %s "$file")
    local list=("$((size / 5))" "$((size / 2))" "$((size - 1 > 0 ? size - 1 : 0))")
    for from in $((size / 3)) $((2 * size / 3)); do
        local esc
        esc=$(LC_ALL=C grep -obUa $'\e' "$file" | cut -d: -f1 |
              awk -v from="$from" '$1 >= from { print; exit }')
        [[ -n $esc ]] && list+=("$((esc + 1))" "$((esc + 3))")
    done
    local IFS=,
    echo "${list[*]}"
}

cases=0 failed=0
while IFS=$'\t' read -r name cols rows _; do
    file=$corpus/cases/$name.vt
    [[ -f $file ]] || continue
    cases=$((cases + 1))
    at=$(offsets_of "$file")
    for history in "" --scrollback; do
        "$replay" $history "$cols" "$rows" "$file" >"$tmp/plain" 2>&1
        for compress in "" --compress; do
            if ! "$replay" $history --snapshot-at="$at" $compress "$cols" "$rows" "$file" \
                    >"$tmp/snap" 2>&1 || ! cmp -s "$tmp/plain" "$tmp/snap"; then
                failed=$((failed + 1))
                echo "$name: differs with --snapshot-at=$at $compress $history"
                diff -u --label plain --label snapshot "$tmp/plain" "$tmp/snap" | head -n 40
            fi
        done
    done
done < <(awk -F'\t' 'NR > 1 && NF >= 3 && $1 !~ /^#/' "$corpus/index.tsv")

((cases)) || { echo "snapshot replay: no cases in $corpus/index.tsv"; exit 1; }
echo "snapshot replay: $cases cases, $failed differing runs"
((failed == 0))
