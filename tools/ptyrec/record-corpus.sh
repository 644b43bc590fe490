#!/usr/bin/env bash
# record-corpus.sh [NAME...]: records the corpus cases (all, or the ones
# named) into tests/vt/corpus/cases/NAME.vt. Needs bash, vim, less, htop,
# man, git, python3, tmux, whiptail and unshare (run as root, for a private
# host name) on this machine; the cases then need none of them.
# Recordings depend on timing and on the machine (htop's meters), so
# re-recording a case changes its bytes: refresh its expected output after
# (tests/vt/corpus/update-expected.sh). PTYREC_OUT=DIR records into DIR
# instead.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${PTYREC_OUT:-$root/tests/vt/corpus/cases}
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
  # A private UTS namespace with the host name "box", so that nothing the
  # programs print (prompts, OSC 7, hyperlinks) names this machine.
  "$here/ptyrec.py" --size "$size" "${script[@]}" --out "$out/$name.vt" "${home[@]}" \
    --cwd "$fx/demo" --timeout 90 -- unshare --uts sh -c 'hostname box && exec "$@"' sh "$@"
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
record string-sequences 80x24 bash string-sequences.sh
record utf8-invalid 60x12 bash utf8-invalid.sh
record parser-edge 80x24 bash parser-edge.sh
record del-ignored 10x6 bash del-ignored.sh
record c1-utf8 40x8 bash c1-utf8.sh
record bash-clear 80x24 "${shell[@]}"
record tmux-panes 100x30 tmux -L ptyrec -f "$fx/home/.tmux.conf" new-session
tmux -L ptyrec kill-server 2>/dev/null || true
record whiptail-menu 80x24 whiptail --title "Pick one" --menu "Choose a stream to replay:" 18 60 8 \
  ascii "plain lines" logs "coloured logs" tui "full-screen redraws" cjk "wide text" \
  emoji "emoji sequences" file "a recording" none "nothing at all" more "one more item" \
  last "the last item"
ls -l "$out"/*.vt
