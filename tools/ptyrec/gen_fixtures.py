#!/usr/bin/env python3
"""Writes the generated fixture files into DIR/demo: a long C source for the
editor and pager recordings and a text of wide, combining and emoji
characters. Deterministic (no randomness, no clock)."""
import sys

out = sys.argv[1] + "/demo/"

lines = ['#include <stdio.h>', '#include <stdlib.h>', '#include <string.h>', '',
         '/* Generated sample: a table of small functions. */', '']
for i in range(48):
    lines += [
        f'static int step_{i:02d}(const char *name, int value) {{',
        f'    /* step {i}: scale and report */',
        f'    int scaled = value * {i + 1} + {i * 7 % 13};',
        f'    if (scaled > {100 + i}) {{',
        f'        printf("%s: %d (over {100 + i})\\n", name, scaled);',
        '        return -1;',
        '    }',
        '    return scaled;',
        '}',
        '',
    ]
lines += ['int main(int argc, char **argv) {', '    int total = 0;']
for i in range(48):
    lines.append(f'    total += step_{i:02d}(argc > 1 ? argv[1] : "demo", {i});')
lines += ['    printf("total %d\\n", total);', '    return EXIT_SUCCESS;', '}']
with open(out + "sample.c", "w") as f:
    f.write("\n".join(lines) + "\n")

uni = [
    "Wide (CJK) text:",
    "日本語のテキスト、漢字とかなを混ぜた行です。",
    "中文：终端模拟器需要正确处理双宽字符。",
    "한국어: 터미널 에뮬레이터 테스트",
    "ｆｕｌｌｗｉｄｔｈ　ＡＢＣ　１２３",
    "mixed: a日b本c語d — e中f文g",
    "",
    "Combining marks:",
    "e\u0301 a\u0300 o\u0308 n\u0303 c\u0327  (decomposed)",
    "\u00e9 \u00e0 \u00f6 \u00f1 \u00e7  (precomposed)",
    "Z\u0351\u036b\u0343\u036a\u0302\u036b\u033d\u034f\u0334\u0319\u0324\u031e\u0349\u035a\u032f\u031e\u0320\u034dalgo",
    "Devanagari: \u0928\u092e\u0938\u094d\u0924\u0947  Thai: \u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35",
    "Hangul jamo: \u1100\u1161\u11a8 \u1102\u1165",
    "",
    "Emoji:",
    "smile \U0001F600 thumbs \U0001F44D\U0001F3FD rocket \U0001F680 heart \u2764\ufe0f",
    "family \U0001F468\u200d\U0001F469\u200d\U0001F467\u200d\U0001F466 flag \U0001F1EF\U0001F1F5 \U0001F1EB\U0001F1F7",
    "text \u263a vs emoji \u263a\ufe0f  check \u2714 \u2705  \u00a9\ufe0f \u2194\ufe0f",
    "",
    "Boxes: ┌──┬──┐ │ab│cd│ └──┴──┘  arrows ← ↑ → ↓  math ∑ ∫ √ ∞",
]
with open(out + "unicode.txt", "w") as f:
    f.write("\n".join(uni) + "\n")

# Variation selectors after bases that Unicode lists for them (keycaps,
# symbols) and after bases it does not (plain letters). Terminals differ on
# whether they keep a selector after a base without emoji presentation.
vs = [
    "keycaps: 1\ufe0f\u20e3 #\ufe0f\u20e3 *\ufe0f\u20e3 (no selector: 1\u20e3)",
    "symbols: \u00a9\ufe0f \u2194\ufe0f \u2714\ufe0f \u263a\ufe0e \u2764\ufe0e",
    "letters: A\ufe0f x\ufe0e |",
    "emoji presentation already: \U0001F44D\ufe0f \U0001F600\ufe0f \U0001F680\ufe0e |",
]
with open(out + "vs16.txt", "w") as f:
    f.write("\n".join(vs) + "\n")

# A long line of wide characters that wraps at odd widths (a wide glyph that
# does not fit in the last column moves to the next row).
with open(out + "wide-wrap.txt", "w") as f:
    f.write("x" + "漢字" * 30 + "\n")
    f.write("ab" + "\U0001F600" * 30 + "\n")
