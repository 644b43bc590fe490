#!/usr/bin/env bash
# A long coloured listing that scrolls far into the scrollback: 16-colour,
# 256-colour and truecolor SGR, bold/italic/underline, and wrapped lines.
e=$'\e'
levels=(INFO WARN ERROR DEBUG)
lc=(32 33 31 36)
for i in $(seq 1 1200); do
  l=$((i % 4))
  r=$(((i * 37) % 256)) g=$(((i * 91) % 256)) b=$(((i * 53) % 256))
  printf '%s[2m%05d%s[0m %s[1;%dm%-5s%s[0m %s[38;5;%dmpalette-%03d%s[0m %s[38;2;%d;%d;%dmrgb(%d,%d,%d)%s[0m' \
    "$e" "$i" "$e" "$e" "${lc[$l]}" "${levels[$l]}" "$e" "$e" $((i % 256)) $((i % 256)) "$e" \
    "$e" "$r" "$g" "$b" "$r" "$g" "$b" "$e"
  if ((i % 50 == 0)); then
    printf ' %s[3;4mthis line is long enough to wrap on a narrow terminal, and it carries %s[48;2;30;30;60mbackground%s[0m' "$e" "$e" "$e"
  fi
  printf '\n'
done
printf '%s[1mdone:%s[0m 1200 lines\n' "$e" "$e"
