#!/usr/bin/env bash
# Scroll regions: DECSTBM with line feeds at the bottom margin, reverse index
# at the top margin, SU/SD, IL/DL inside the region, origin mode, and
# left/right margins (DECLRMM 69 + DECSLRM).
e=$'\e'
rows=$(tput lines)
printf '%s[H%s[2J' "$e" "$e"
for i in $(seq 1 "$rows"); do printf '%s[%d;1Hrow %02d ----------------' "$e" "$i" "$i"; done
# region rows 3..8: scroll it up by printing past its bottom
printf '%s[3;8r%s[8;1H' "$e" "$e"
for i in 1 2 3 4; do printf '\nscrolled-in %d' "$i"; done
# reverse index at the top margin scrolls the region down
printf '%s[3;1H%sMreverse-indexed%sM%sMtwice more' "$e" "$e" "$e" "$e"
# SU and SD within the region
printf '%s[2S%s[1T' "$e" "$e"
# insert and delete lines inside the region
printf '%s[5;1H%s[2Linserted-A%s[7;1H%s[1M' "$e" "$e" "$e" "$e"
# origin mode: row 1 is the region's top
printf '%s[?6h%s[1;20Horigin-top%s[?6l' "$e" "$e" "$e"
printf '%s[r' "$e"
# second region near the bottom, scrolled with index (ESC D)
b=$((rows - 1))
t=$((rows - 4))
printf '%s[%d;%dr%s[%d;1H' "$e" "$t" "$b" "$e" "$b"
for i in 1 2 3; do printf '%sDbottom-%d' "$e" "$i"; done
printf '%s[r' "$e"
# left/right margins: columns 10..20 of rows 10..12
printf '%s[?69h%s[10;12r%s[10;20s' "$e" "$e" "$e"
printf '%s[12;10H' "$e"
for i in 1 2 3 4 5; do printf 'LR-%d\n%s[10G' "$i" "$e"; done
printf '%s[s%s[?69l%s[r' "$e" "$e" "$e"
printf '%s[%d;1Hdone' "$e" "$rows"
