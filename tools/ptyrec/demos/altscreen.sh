#!/usr/bin/env bash
# Alternate screen use: text on the primary screen, then each of the
# alternate screen modes (1049, 1047, 47) drawn on and left, with the cursor
# saved and restored around them.
e=$'\e'
printf 'primary line 1\r\nprimary line 2\r\nprimary (cursor here) '
sleep 0.1
printf '%s[?1049h%s[H%s[2J' "$e" "$e" "$e"
printf '%s[1;1H+------ alternate 1049 ------+' "$e"
printf '%s[5;10H%s[7m inverse box %s[0m' "$e" "$e" "$e"
for i in $(seq 1 30); do printf '%s[%d;40Hline %02d' "$e" $(((i % 20) + 2)) "$i"; done
sleep 0.1
printf '%s[?1049l' "$e"
printf 'back on primary\r\n'
printf '%s[?1047h%s[2J%s[3;3Halt 1047 text' "$e" "$e" "$e"
printf '%s[?1047l' "$e"
printf 'after 1047\r\n'
printf '%s7%s[?47h%s[10;10Halt 47 text%s[?47l%s8' "$e" "$e" "$e" "$e" "$e"
printf ' after 47 (cursor restored)\r\n'
printf '%s[?1049h%s[2Jleft on the alternate screen%s[4;1Hsecond alt row' "$e" "$e" "$e"
