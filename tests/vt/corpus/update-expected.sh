#!/usr/bin/env bash
# update-expected.sh [NAME...]: writes cases/NAME.expected and
# cases/NAME.expected-sb (screen, and history + screen) from the libghostty-vt
# reference emulator for every case of index.tsv (or the ones named).
# Needs the reference emulators (VT_ORACLE, default
# /work/shared/tools/vt-oracle); the regression test itself does not.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
oracle_dir=${VT_ORACLE:-/work/shared/tools/vt-oracle}
oracle=$oracle_dir/ghostty-oracle
[[ -x $oracle ]] || { echo "update-expected: no $oracle" >&2; exit 2; }
want=" $* "
while IFS=$'\t' read -r name cols rows _; do
  [[ $# -eq 0 || $want == *" $name "* ]] || continue
  "$oracle" "$cols" "$rows" "$here/cases/$name.vt" >"$here/cases/$name.expected"
  "$oracle" --scrollback "$cols" "$rows" "$here/cases/$name.vt" >"$here/cases/$name.expected-sb"
  echo "$name: $(wc -l <"$here/cases/$name.expected-sb") lines with history"
done < <(awk -F'\t' 'NR > 1 && NF >= 3 && $1 !~ /^#/' "$here/index.tsv")
