#!/usr/bin/env python3
"""ptyrec: run a program in a pseudo-terminal and record every byte it writes.

    ptyrec.py [options] -- PROGRAM [ARGS...]

Options:
  --size COLSxROWS   terminal size given to the program (default 80x24)
  --script FILE      keystroke script (see below); '-' reads stdin
  --out FILE         where the recorded bytes go (required)
  --env NAME=VALUE   add or replace one environment variable (repeatable)
  --cwd DIR          working folder of the program
  --timeout SECS     hard limit for the whole recording (default 60)
  --exit-wait SECS   after the script, how long to wait for the program to
                     end before it gets SIGHUP, then SIGKILL (default 5)

The program gets a fresh, small environment: TERM=xterm-256color,
LANG=C.UTF-8, a plain PATH, HOME and SHELL; --env adds to it. The recorder
answers nothing: queries that the program sends (device attributes, cursor
position, colours) stay unanswered, so scripts must not depend on replies.

Script: one step per line; blank lines and lines starting with '#' are
skipped. TEXT is the rest of the line with escapes \\e \\r \\n \\t \\b \\a
\\\\ \\xHH \\uHHHH and ^X for control characters (write \\^ for a caret).
  send TEXT          write TEXT to the program at once
  type TEXT          write TEXT one character at a time (30 ms apart)
  sleep SECS         wait, recording output meanwhile
  idle SECS [MAX]    wait until the program has been quiet for SECS
                     (at most MAX seconds, default 10)
  expect REGEX [MAX] wait until output written since the previous expect
                     matches REGEX (a Python regex over the bytes decoded
                     as UTF-8; at most MAX seconds, default 10); a miss is
                     reported on stderr and the script goes on
  cut                stop recording: later output is read but not kept,
                     so a recording can end in the middle of a full-screen
                     program while the script still quits it cleanly
Exit status: 0 when the program ended by itself or after the script,
1 on a failed expect or the hard timeout, 2 on bad usage.
"""

import argparse
import errno
import fcntl
import os
import pty
import re
import select
import signal
import struct
import sys
import termios
import time

TYPE_DELAY = 0.03


def unescape(text):
    out = []
    i = 0
    simple = {"e": "\x1b", "r": "\r", "n": "\n", "t": "\t", "b": "\b", "a": "\a", "\\": "\\",
              "^": "^", "s": " "}
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n in simple:
                out.append(simple[n])
                i += 2
                continue
            if n == "x":
                out.append(chr(int(text[i + 2:i + 4], 16)))
                i += 4
                continue
            if n == "u":
                out.append(chr(int(text[i + 2:i + 6], 16)))
                i += 6
                continue
            raise ValueError("unknown escape \\" + n)
        if c == "^" and i + 1 < len(text) and ("@" <= text[i + 1].upper() <= "_" or text[i + 1] == "?"):
            n = text[i + 1].upper()
            out.append("\x7f" if n == "?" else chr(ord(n) - 64))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def parse_script(lines):
    steps = []
    for number, raw in enumerate(lines, 1):
        line = raw.rstrip("\n")
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        word, _, rest = line.lstrip().partition(" ")
        try:
            if word in ("send", "type"):
                steps.append((word, unescape(rest).encode()))
            elif word == "cut":
                steps.append((word,))
            elif word == "sleep":
                steps.append((word, float(rest)))
            elif word == "idle":
                parts = rest.split()
                steps.append((word, float(parts[0]), float(parts[1]) if len(parts) > 1 else 10.0))
            elif word == "expect":
                pattern, maximum = rest, 10.0
                m = re.match(r"^(.*)\s+(\d+(?:\.\d+)?)$", rest)
                if m:
                    pattern, maximum = m.group(1), float(m.group(2))
                steps.append((word, re.compile(pattern), maximum))
            else:
                raise ValueError("unknown step '%s'" % word)
        except (ValueError, IndexError, re.error) as e:
            print("ptyrec: script line %d: %s" % (number, e), file=sys.stderr)
            sys.exit(2)
    return steps


class Recorder:
    def __init__(self, fd, out, deadline):
        self.fd = fd
        self.out = out
        self.deadline = deadline
        self.eof = False
        self.last_output = time.monotonic()
        self.since_mark = bytearray()
        self.total = 0
        self.recording = True

    def pump(self, until):
        """Records output until the monotonic time `until` (or EOF)."""
        while not self.eof:
            now = time.monotonic()
            if now >= until:
                return
            if now >= self.deadline:
                raise TimeoutError
            ready, _, _ = select.select([self.fd], [], [], min(until, self.deadline) - now)
            if ready:
                self.read_once()

    def read_once(self):
        try:
            data = os.read(self.fd, 65536)
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            data = b""
        if not data:
            self.eof = True
            return
        if self.recording:
            self.out.write(data)
            self.total += len(data)
        self.since_mark += data
        self.last_output = time.monotonic()

    def write(self, data):
        # Keeps reading while writing, so that a program blocked on a full
        # pty buffer can go on and read its input.
        while data and not self.eof:
            if time.monotonic() >= self.deadline:
                raise TimeoutError
            readable, writable, _ = select.select([self.fd], [self.fd], [], 0.05)
            if readable:
                self.read_once()
            if writable and not self.eof:
                n = os.write(self.fd, data)
                data = data[n:]


def run_step(rec, step):
    kind = step[0]
    if kind == "send":
        rec.write(step[1])
    elif kind == "type":
        for ch in step[1].decode():
            rec.write(ch.encode())
            rec.pump(time.monotonic() + TYPE_DELAY)
    elif kind == "cut":
        rec.recording = False
    elif kind == "sleep":
        rec.pump(time.monotonic() + step[1])
    elif kind == "idle":
        quiet, maximum = step[1], step[2]
        end = time.monotonic() + maximum
        while not rec.eof and time.monotonic() < end:
            wait_until = min(end, rec.last_output + quiet)
            if time.monotonic() >= rec.last_output + quiet:
                break
            rec.pump(wait_until)
    elif kind == "expect":
        pattern, maximum = step[1], step[2]
        end = time.monotonic() + maximum
        while True:
            text = rec.since_mark.decode("utf-8", "replace")
            m = pattern.search(text)
            if m:
                # Keep what followed the match for the next expect.
                rest = text[m.end():].encode()
                rec.since_mark = bytearray(rest)
                return True
            if rec.eof or time.monotonic() >= end:
                print("ptyrec: expect %r: not seen" % pattern.pattern, file=sys.stderr)
                rec.since_mark = bytearray()
                return False
            rec.pump(min(end, time.monotonic() + 0.05))
    return True


def main():
    ap = argparse.ArgumentParser(add_help=True, usage=__doc__)
    ap.add_argument("--size", default="80x24")
    ap.add_argument("--script")
    ap.add_argument("--out", required=True)
    ap.add_argument("--env", action="append", default=[])
    ap.add_argument("--cwd")
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--exit-wait", type=float, default=5.0)
    ap.add_argument("argv", nargs="+")
    args = ap.parse_args()

    m = re.fullmatch(r"(\d+)x(\d+)", args.size)
    if not m:
        ap.error("--size wants COLSxROWS")
    cols, rows = int(m.group(1)), int(m.group(2))
    steps = []
    if args.script:
        f = sys.stdin if args.script == "-" else open(args.script, encoding="utf-8")
        steps = parse_script(f.readlines())

    env = {
        "TERM": "xterm-256color",
        "LANG": "C.UTF-8",
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": "/tmp",
        "SHELL": "/bin/bash",
        "USER": "user",
        "LOGNAME": "user",
    }
    for kv in args.env:
        name, sep, value = kv.partition("=")
        if not sep:
            ap.error("--env wants NAME=VALUE")
        env[name] = value

    pid, fd = pty.fork()
    if pid == 0:
        try:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
            if args.cwd:
                os.chdir(args.cwd)
            os.execvpe(args.argv[0], args.argv, env)
        except OSError as e:
            os.write(2, ("ptyrec: %s: %s\n" % (args.argv[0], e.strerror)).encode())
        os._exit(127)

    status = 0
    with open(args.out, "wb") as out:
        rec = Recorder(fd, out, time.monotonic() + args.timeout)
        try:
            for step in steps:
                if rec.eof:
                    break
                if not run_step(rec, step):
                    status = 1
            rec.pump(time.monotonic() + args.exit_wait)
        except TimeoutError:
            print("ptyrec: hard timeout reached", file=sys.stderr)
            status = 1
        if not rec.eof:
            for sig in (signal.SIGHUP, signal.SIGKILL):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    break
                try:
                    rec.deadline = time.monotonic() + 2
                    rec.pump(time.monotonic() + 1)
                except TimeoutError:
                    pass
                if rec.eof:
                    break
        os.close(fd)
    os.waitpid(pid, 0)
    print("ptyrec: %d bytes -> %s" % (rec.total, args.out), file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
