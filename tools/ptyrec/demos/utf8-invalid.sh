#!/usr/bin/env bash
# Malformed UTF-8: stray continuation bytes, truncated sequences followed by
# ASCII, overlong forms, surrogates, code points past U+10FFFF, bytes C0, C1,
# F5-FF, and a sequence cut by an escape sequence. Each bad sequence should
# show as U+FFFD (how many per bad run is where terminals differ).
printf '\e[H\e[2J'
printf 'cont:  [\x80] [\xbf\xbf]\n'
printf 'trunc: [\xe4\xb8] [\xf0\x9f\x98] [\xc3]\n'
printf 'over:  [\xc0\xaf] [\xe0\x80\xaf] [\xf0\x80\x80\xaf]\n'
printf 'surr:  [\xed\xa0\x80] [\xed\xbf\xbf]\n'
printf 'big:   [\xf4\x90\x80\x80] [\xf5\x80\x80\x80]\n'
printf 'bytes: [\xc1] [\xfe] [\xff]\n'
printf 'cut:   [\xe4\xb8\e[1m\xad]\e[0m\n'
printf 'ok:    [\xe4\xb8\xad] [\xf0\x9f\x98\x80] [\xc3\xa9]\n'
