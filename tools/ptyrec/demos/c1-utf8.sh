#!/usr/bin/env bash
# C1 control code points (U+0080-U+009F) encoded in UTF-8: NEL, CSI, OSC
# with ST, DCS, and one with no meaning. They are not glyphs.
printf '\e[H\e[2J'
printf 'nel[\xc2\x85]after\n'
printf 'csi[\xc2\x9b2C]after\n'
printf 'osc[\xc2\x9d0;title\xc2\x9c]after\n'
printf 'dcs[\xc2\x90$qm\xc2\x9c]after\n'
printf 'pad[\xc2\x80]after\n'
