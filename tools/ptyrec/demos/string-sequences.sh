#!/usr/bin/env bash
# Control strings that must leave no text on the screen: OSC titles ended by
# BEL and by ST, OSC 7, OSC 8 hyperlinks around text, OSC 52, OSC 9/777
# notifications, OSC 133 marks, DCS (DECRQSS, an unknown one), APC (kitty
# graphics), SOS and PM, with visible text between them.
e=$'\e'
st="$e\\"
printf '%s[H%s[2J' "$e" "$e"
printf 'A%s]0;window title\aB%s]2;title with ST%sC\n' "$e" "$e" "$st"
printf 'D%s]7;file://box/tmp%sE\n' "$e" "$st"
printf '%s]8;id=1;https://example.com/a\alink text%s]8;;\a after link\n' "$e" "$e"
printf 'F%s]52;c;aGVsbG8=\aG%s]9;notify body\aH%s]777;notify;T;B\aI\n' "$e" "$e" "$e"
printf '%s]133;A\a$ %s]133;B\acmd%s]133;C\a\n' "$e" "$e" "$e"
printf 'J%sP$qm%sK%sP1;2|unknown dcs%sL\n' "$e" "$st" "$e" "$st"
printf 'M%s_Ga=T,f=100;iVBORw0KGgo=%sN\n' "$e" "$st"
printf 'O%sXsos string%sP%s^pm string%sQ\n' "$e" "$st" "$e" "$st"
printf 'R%s]0;unterminated title runs into\r\nthe next line but ends here\aS\n' "$e"
printf 'T%s]4;1;?\a%s]10;?\a%s]11;?%sU\n' "$e" "$e" "$e" "$st"
printf 'end\n'
