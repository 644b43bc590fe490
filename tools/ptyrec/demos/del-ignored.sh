#!/usr/bin/env bash
# DEL (0x7F) is ignored everywhere: between letters, inside a CSI sequence
# and inside an OSC string; it takes no cell.
printf '\e[H\e[2J'
printf 'ab\x7fcd|\n'
printf 'abcdef\r\e[2\x7fC|\n'
printf 'x\e]0;ti\x7ftle\ay|\n'
printf '0123456789\x7f\x7f\x7f\x7f\x7f|\n'
