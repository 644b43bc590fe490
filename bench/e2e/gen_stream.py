#!/usr/bin/env python3
"""Writes the terminal output that the end-to-end benchmark replays.

    gen_stream.py bytes N FILE [KIND]   whole lines until the file holds at least N bytes
    gen_stream.py lines N FILE [KIND]   exactly N lines

KIND "coloured" (the default): every line starts with the marker "@@" and its
number in 7 digits (from 0), then words in 16-colour, 256-colour and 24-bit
colours with bold and underline, at most 78 columns wide, and ends with SGR 0 and
CR LF. KIND "numbered": short lines like seq's, the marker and nothing else
("@@0000000" CR LF, 11 bytes a line). The program that cats the file turns the
terminal's output processing off, so the bytes a client receives are the file's
bytes exactly. The output is the same on every run.
"""

import sys

WORDS = [b"alpha", b"bravo", b"charlie", b"delta", b"echo", b"foxtrot", b"golf",
         b"hotel", b"india", b"juliet", b"kilo", b"lima", b"mike", b"november",
         b"oscar", b"papa", b"quebec", b"romeo", b"sierra", b"tango", b"uniform",
         b"victor", b"whiskey", b"xray", b"yankee", b"zulu", b"{", b"}", b"=>", b"0x7f"]


def lines():
    state = 12345
    number = 0
    while True:
        parts = [b"@@%07d " % number]
        width = 10
        while True:
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            word = WORDS[state % len(WORDS)]
            if width + len(word) + 1 > 78:
                break
            kind = (state >> 8) % 5
            if kind == 0:
                sgr = b"\x1b[%dm" % (31 + (state >> 12) % 7)
            elif kind == 1:
                sgr = b"\x1b[1;%dm" % (91 + (state >> 12) % 7)
            elif kind == 2:
                sgr = b"\x1b[38;5;%dm" % ((state >> 12) % 256)
            elif kind == 3:
                sgr = b"\x1b[38;2;%d;%d;%dm" % ((state >> 10) % 256, (state >> 14) % 256,
                                                (state >> 18) % 256)
            else:
                sgr = b"\x1b[4;%dm" % (41 + (state >> 12) % 7)
            parts.append(sgr + word + b"\x1b[0m ")
            width += len(word) + 1
        parts.append(b"\x1b[0m\r\n")
        yield b"".join(parts)
        number += 1


def numbered_lines():
    number = 0
    while True:
        yield b"@@%07d\r\n" % number
        number += 1


def main():
    if (len(sys.argv) not in (4, 5) or sys.argv[1] not in ("bytes", "lines")
            or sys.argv[4:] not in ([], ["coloured"], ["numbered"])):
        sys.exit("usage: gen_stream.py bytes|lines N FILE [coloured|numbered]")
    limit = int(sys.argv[2])
    size = 0
    count = 0
    out = []
    for line in (numbered_lines() if sys.argv[4:] == ["numbered"] else lines()):
        if sys.argv[1] == "bytes" and size >= limit:
            break
        if sys.argv[1] == "lines" and count >= limit:
            break
        out.append(line)
        size += len(line)
        count += 1
    with open(sys.argv[3], "wb") as f:
        f.write(b"".join(out))
    print(count, size)


if __name__ == "__main__":
    main()
