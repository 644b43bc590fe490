#!/usr/bin/env bash
# record-corpus.sh [NAME...]: records the corpus cases (all, or the ones
# named) into tests/vt/corpus/cases/NAME.vt. Needs bash, vim, less, htop,
# man, git and python3 on this machine; the cases then need none of them.
# Recordings depend on timing and on the machine (htop's meters), so
# re-recording a case changes its bytes: refresh its expected output after
# (tests/vt/corpus/update-expected.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$root/tests/vt/corpus/cases
fx=/tmp/ptyrec
"$here/fixtures.sh" "$fx"
mkdir -p "$out"

home=(--env "HOME=$fx/home" --env "HISTFILE=/dev/null")
shell=(bash --noprofile --rcfile "$fx/home/.bashrc" -i)

# name size command... (the script is scripts/NAME.script when it exists)
record() {
  local name=$1 size=$2
  shift 2
  [[ ${#want[@]} -eq 0 || " ${want[*]} " == *" $name "* ]] || return 0
  local script=()
  [[ -f $here/scripts/$name.script ]] && script=(--script "$here/scripts/$name.script")
  echo "== $name ($size)"
  "$here/ptyrec.py" --size "$size" "${script[@]}" --out "$out/$name.vt" "${home[@]}" \
    --cwd "$fx/demo" --timeout 90 -- "$@"
}

want=("$@")
record bash-session 80x24 "${shell[@]}"
record bash-readline 40x10 "${shell[@]}"
record vim-edit 80x24 vim sample.c
record vim-split 120x40 vim sample.c
record less-search 80x24 less /usr/share/common-licenses/GPL-3
record htop 120x40 bash -c 'sleep 60 & exec htop -d 10 -p $$,$!'
record man-page 80x24 "${shell[@]}"
record git-log-graph 100x30 "${shell[@]}"
record python-repl 80x24 /usr/bin/python3 -q
record unicode 80x24 "${shell[@]}"
record unicode-narrow 40x10 "${shell[@]}"
record altscreen 80x24 bash altscreen.sh
record scroll-region 80x24 bash scroll-region.sh
record scroll-region-small 40x10 bash scroll-region.sh
record long-colour 80x24 bash long-colour.sh
record long-colour-wide 120x40 bash long-colour.sh
record dec-graphics 80x24 bash dec-graphics.sh
record shell-tui-return 80x24 "${shell[@]}"
record variation-selectors 80x24 "${shell[@]}"
record tab-stops 80x24 bash tab-stops.sh
record tab-clear 40x10 bash tab-clear.sh
record combining-edge 40x10 bash combining-edge.sh
ls -l "$out"/*.vt
