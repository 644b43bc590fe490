#!/usr/bin/env bash
# TBC without a parameter (CSI g) clears the stop at the cursor, like
# CSI 0 g; CSI 3 g clears them all.
e=$'\e'
printf '%s[H%s[2J' "$e" "$e"
printf '%s[3g%s[5G%sH%s[15G%sH%s[40G%sH' "$e" "$e" "$e" "$e" "$e" "$e" "$e"
printf '%s[15G%s[g\rp\tq\tr\n' "$e" "$e"
printf '%s[5G%s[g\rs\tt\n' "$e" "$e"
printf '%s[3g\tend\n' "$e"
