#!/usr/bin/env bash
# fixtures.sh DIR: lays out the neutral files and repository that the corpus
# recordings use (a home folder, a folder of assorted files, a C source, a
# text with wide and combining characters, printf-driven demos and a small
# git history with fixed names and dates). Deterministic; DIR is wiped.
set -euo pipefail
dir=${1:?usage: fixtures.sh DIR}
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$dir"
mkdir -p "$dir/home" "$dir/demo" "$dir/repo"

# Shell start-up: neutral coloured prompt, dircolors, no history file.
cat >"$dir/home/.bashrc" <<'RC'
PS1='\[\e[1;32m\]user@box\[\e[0m\]:\[\e[1;34m\]\w\[\e[0m\]$ '
HISTFILE=/dev/null
eval "$(dircolors -b)"
alias ls='ls --color=auto'
alias grep='grep --color=auto'
[ -r /usr/share/bash-completion/bash_completion ] && . /usr/share/bash-completion/bash_completion
RC
cat >"$dir/home/.vimrc" <<'RC'
set nocompatible
syntax on
filetype plugin indent on
set number ruler laststatus=2 showcmd hlsearch incsearch
set background=dark
set viminfo=
set noswapfile
RC

cat >"$dir/home/.tmux.conf" <<RC
set -g default-command "bash --noprofile --rcfile $dir/home/.bashrc -i"
set -g status-right "box %Y-%m-%d"
RC

# Assorted files for coloured ls.
cd "$dir/demo"
mkdir -p src docs build/obj .hidden "dir with spaces"
for f in main.c util.c util.h parser.y; do printf '/* %s */\n' "$f" >"src/$f"; done
printf '# Notes\n' >docs/README.md
printf 'all:\n\ttrue\n' >Makefile
printf '#!/bin/sh\necho hi\n' >run.sh && chmod +x run.sh
printf 'x' >archive.tar.gz
printf 'x' >photo.png
printf 'x' >song.ogg
ln -s src/main.c link-to-main.c
ln -s missing-target broken-link
mkfifo pipe
chmod 1777 build/obj
python3 "$here/gen_fixtures.py" "$dir"
cp "$here"/demos/*.sh .
find . -exec touch -h -d '2024-01-02 03:04:05' {} +

# A small repository with branches and merges, fixed identities and dates.
cd "$dir/repo"
export GIT_CONFIG_NOSYSTEM=1 HOME="$dir/home"
git init -q -b main .
git config user.name "A. Developer"
git config user.email "dev@example.com"
n=0
commit() {
  n=$((n + 1))
  local d="2024-03-0$(((n / 10) + 1))T1$((n % 10)):00:00+00:00"
  GIT_AUTHOR_DATE=$d GIT_COMMITTER_DATE=$d git commit -q -m "$1"
}
edit() { printf '%s\n' "$2" >>"$1"; git add "$1"; }
edit README "A tiny project"; commit "Initial commit"
edit main.c "int main(void) { return 0; }"; commit "Add main"
git checkout -q -b feature/parser
edit parser.c "/* parser */"; commit "Start the parser"
edit parser.c "int parse(void);"; commit "Parse numbers"
git checkout -q main
edit README "Build with make"; commit "Document the build"
edit Makefile "all: main"; commit "Add a Makefile"
d="2024-03-02T10:00:00+00:00"
GIT_AUTHOR_DATE=$d GIT_COMMITTER_DATE=$d git merge -q --no-ff -m "Merge branch 'feature/parser'" feature/parser
git checkout -q -b fix/typo HEAD~1
edit README "Typo fixed"; commit "Fix a typo in the README"
git checkout -q main
edit main.c "/* exit code */"; commit "Return an exit code"
d="2024-03-02T12:00:00+00:00"
GIT_AUTHOR_DATE=$d GIT_COMMITTER_DATE=$d git merge -q --no-ff -m "Merge branch 'fix/typo'" fix/typo
git tag v0.1
git checkout -q -b topic
edit notes.txt "wip"; commit "Work in progress"
git checkout -q main
edit main.c "/* more */"; commit "Tidy main"
