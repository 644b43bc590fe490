#!/usr/bin/env bash
# xterm-screen.sh [--scrollback] COLS ROWS FILE: feeds FILE's bytes to a real
# xterm (under a private Xvfb) and prints its screen, one line per row with
# trailing blanks trimmed, as xterm's own print-screen control (MC, CSI i)
# hands it over; --scrollback prints its saved lines first (CSI ? 11 i).
#
# Speaks the reference emulators' command line except for the cursor: there
# is no "cursor:" line, so compare with their compare.sh --no-cursor.
# Wide glyphs come once (xterm's filler for the right half is dropped);
# xterm prints precomposed forms where they exist, so normalise both sides
# (NFC) before comparing text with combining marks. Concealed (SGR 8) text is
# not printed, and invalid UTF-8 is printed unreliably.
#
# Needs xterm and Xvfb (Debian: xterm, xvfb). $XTERM_DISPLAY reuses a running
# X display instead of starting one.
set -euo pipefail
print=$'\e[i'
if [[ ${1:-} == --scrollback ]]; then
  print=$'\e[?11i'
  shift
fi
[[ $# -eq 3 ]] || { sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0" >&2; exit 2; }
cols=$1 rows=$2 file=$3
[[ -r $file ]] || { echo "xterm-screen: cannot read $file" >&2; exit 2; }
file=$(cd "$(dirname "$file")" && pwd)/$(basename "$file")

tmp=$(mktemp -d)
xvfb_pid=
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

display=${XTERM_DISPLAY:-}
if [[ -z $display ]]; then
  for n in $(seq 90 140); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 2400x1800x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
      [[ -e /tmp/.X11-unix/X$n ]] && break
      sleep 0.1
    done
    if [[ -e /tmp/.X11-unix/X$n ]]; then display=:$n; break; fi
    kill "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  done
  [[ -n $display ]] || { echo "xterm-screen: could not start Xvfb" >&2; exit 3; }
fi

# The program in xterm's pty copies the file unchanged (no output
# processing), asks for the print and waits for it to be written.
printf '%s' "$print" >"$tmp/print"
DISPLAY=$display LANG=C.UTF-8 timeout 30 xterm -u8 -geometry "${cols}x$rows" \
  -xrm "XTerm*printerCommand: cat >$tmp/out" -xrm 'XTerm*printAttributes: 0' \
  -xrm 'XTerm*saveLines: 100000' \
  -e sh -c "stty -opost -echo; cat '$file' '$tmp/print'; sleep 0.7" 2>"$tmp/xterm.err" || true
[[ -f $tmp/out ]] || { echo "xterm-screen: xterm printed nothing" >&2; cat "$tmp/xterm.err" >&2; exit 3; }
python3 - "$tmp/out" "$rows" <<'EOF'
import sys
text = open(sys.argv[1], "rb").read().decode("utf-8", "replace")
lines = text.split("\n")
if lines and lines[-1] == "":
    lines.pop()
for line in lines:
    print(line.replace("\uffff", "").rstrip(" "))
EOF
