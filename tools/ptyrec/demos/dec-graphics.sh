#!/usr/bin/env bash
# DEC special graphics (line drawing) through G0 and through G1 with SO/SI,
# DECALN, tab stops (default, HTS, TBC), insert mode and ICH/DCH/ECH/REP.
e=$'\e'
printf '%s#8%s[2;5H%s[1K%s[3;1H%s[J' "$e" "$e" "$e" "$e" "$e"
printf '%s(0lqqqqqqqqwqqqqqqqqk%s(B\n' "$e" "$e"
printf '%s(0x%s(B  left  %s(0x%s(B  right %s(0x%s(B\n' "$e" "$e" "$e" "$e" "$e" "$e"
printf '%s(0tqqqqqqqqnqqqqqqqqu%s(B\n' "$e" "$e"
printf '%s)0\x0ex        x        x\x0f\n' "$e"
printf '%s(0mqqqqqqqqvqqqqqqqqj%s(B\n' "$e" "$e"
printf '%s(0`afgjklmnopqrstuvwxyz{|}~%s(B\n' "$e" "$e"
printf 'a\tb\tc\td\n'
printf '%s[3g%s[5G%sH%s[15G%sH\r' "$e" "$e" "$e" "$e" "$e"
printf 'x\ty\tz\n'
printf '%s[0g' "$e"
printf 'ABCDEFGHIJ\r%s[4hXY%s[4l\n' "$e" "$e"
printf 'ABCDEFGHIJ\r%s[3C%s[2@%s[6C%s[2P\n' "$e" "$e" "$e" "$e"
printf 'ABCDEFGHIJ\r%s[2C%s[3X\n' "$e" "$e"
printf 'R%s[9b|\n' "$e"
printf '%s[3g\t|tab with no stops\n%s[0g' "$e" "$e"
printf '%s[1;3H%s[1;32mover the alignment pattern%s[0m%s[22;1H' "$e" "$e" "$e" "$e"
