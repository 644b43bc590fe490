#!/usr/bin/env bash
# Combining marks written while the cursor waits at the right margin
# (pending wrap) belong to the glyph in the last column: after a narrow
# letter, after a wide glyph ending there, and with autowrap off.
e=$'\e'
cols=$(tput cols)
fill() { printf '%*s' "$1" '' | tr ' ' "$2"; }
printf '%s[H%s[2J' "$e" "$e"
fill $((cols - 1)) a; printf 'Z\xcc\x81\n'
fill $((cols - 2)) b; printf '\xe4\xb8\xad\xcc\x81\n'
fill $((cols - 1)) c; printf 'Y\xcc\x81\xcc\xa3next\n'
printf '%s[?7l' "$e"
fill $((cols - 1)) d; printf 'X\xcc\x81W\xcc\x82\n'
printf '%s[?7h' "$e"
fill $((cols - 1)) e; printf '\xc3\xa9\xcc\x81\n'
