#!/usr/bin/env bash
# Parser corners: C0 controls inside CSI (executed, the sequence goes on),
# CAN and SUB aborting a sequence, ESC restarting one, more than
# 16 parameters, sub-parameters, intermediates, unknown final bytes, private
# markers on ordinary sequences, VT, FF and NUL.
e=$'\e'
printf '%s[H%s[2J' "$e" "$e"
printf 'abcdef\r%s[2\bC|\n' "$e"
printf 'abcdef\r%s[3\x18C|\n' "$e"
printf 'abcdef\r%s[3\x1aC|\n' "$e"
printf 'abcdef\r%s[9%s[2C|\n' "$e" "$e"
printf '%s[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20mmany params%s[0m\n' "$e" "$e"
printf '%s[4:3;38:2::10:20:30mcolon forms%s[0m\n' "$e" "$e"
printf 'x%s[1 qy%s[2"qz%s[?1;2$pw\n' "$e" "$e" "$e"
printf 'unknown%s[5~final%s[?5ztext\n' "$e" "$e"
printf 'priv%s[?2Kline%s[>1mdone\n' "$e" "$e"
printf 'tab\x0b\x0cVT and FF\n'
printf 'bell\a and nul\x00 end\n'
