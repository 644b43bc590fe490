#!/usr/bin/env bash
# Tab stops: the default every 8 columns, HTS (ESC H), TBC at the cursor
# (CSI 0 g) and for all (CSI 3 g), DECST8C (CSI ? 5 W) restoring every 8, CHT
# (CSI I), CBT (CSI Z) and a tab with no stop left (to the last column).
e=$'\e'
printf '%s[H%s[2J' "$e" "$e"
printf 'a\tb\tc\td\n'
printf '%s[3g%s[5G%sH%s[15G%sH%s[40G%sH\r' "$e" "$e" "$e" "$e" "$e" "$e" "$e"
printf 'x\ty\tz\tw\n'
printf '%s[15G%s[0g\rp\tq\tr\n' "$e" "$e"
printf '%s[2Ithird stop%s[Zback\n' "$e" "$e"
printf '%s[3g\t|no stops\n' "$e"
printf '%s[?5W1\t2\t3\t4\t5\t6\t7\t8\t9\t10\n' "$e"
printf '%s[70G%s[3Z<%s[2I>\n' "$e" "$e" "$e"
