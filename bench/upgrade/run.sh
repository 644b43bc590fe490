#!/usr/bin/env bash
# How long sessions stay frozen during an upgrade in place: a daemon holding SESSIONS
# sessions that each printed LINES lines is upgraded to itself (--force) REPS times.
#
#   bench/upgrade/run.sh                      # 50 sessions of 10,000 lines, 3 upgrades
#   SESSIONS=5 LINES=1000 REPS=1 bench/upgrade/run.sh
#
# Settings: BUILD (default build/release; needs the targets dera and dera-bench-client),
# SESSIONS (50), LINES (10000), REPS (3), KEEP=1 keeps the work folder.
#
# The frozen time runs from the freeze (after the plain check of the new executable) to
# the new daemon having restarted every session's threads. The old daemon logs
# "handing ... ({ms} ms so far)" just before the exec, {ms} counted from the request;
# the new one logs "took over ... in {ms} ms" once every session runs again. So
#   frozen = (ms so far - plain check) + (time of the took-over line - time of the
#            handing line)
# where the plain check is timed here by running `dera handoff-check 1` itself.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build/release}
SESSIONS=${SESSIONS:-50}
LINES=${LINES:-10000}
REPS=${REPS:-3}
DERA=$(realpath "$BUILD/src/main/dera")
BC=$BUILD/bench/client/dera-bench-client
[ -x "$DERA" ] && [ -x "$BC" ] || { echo "build dera and dera-bench-client in $BUILD first" >&2; exit 1; }

W=$(mktemp -d /tmp/dera-upgrade-bench.XXXXXX)
SOCK=$W/d.sock
LOG=$W/daemon.log
"$DERA" serve --socket "$SOCK" --idle-exit never 2>"$LOG" &
DAEMON=$!
cleanup() {
    kill -9 "$DAEMON" 2>/dev/null || true
    wait "$DAEMON" 2>/dev/null || true
    [ "${KEEP:-0}" = 1 ] && echo "work folder: $W" || rm -rf "$W"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -S "$SOCK" ] && break; sleep 0.05; done

for i in $(seq "$SESSIONS"); do
    "$BC" --socket "$SOCK" new "s$i" -- /bin/sh -c \
        "seq -f 'line %g of the history of a session' 1 $LINES; echo printed; exec sleep 100000" \
        >/dev/null
done
# Every session has printed its lines.
for _ in $(seq 600); do
    [ "$("$DERA" ls --socket "$SOCK" | wc -l)" -ge "$SESSIONS" ] && break
    sleep 0.1
done
sleep 2

ms_of() {  # "2026-12-14T16:20:01.123Z" -> milliseconds of the day
    awk -v t="$1" 'BEGIN { split(substr(t, 12, 12), a, ":"); printf "%.0f", (a[1] * 3600 + a[2] * 60 + a[3]) * 1000 }'
}

plain=0
for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    "$DERA" handoff-check 1 >/dev/null
    t1=$(date +%s%N)
    plain=$(( plain + (t1 - t0) / 1000 ))
done
plain_ms=$(awk -v us="$plain" 'BEGIN { printf "%.1f", us / 5 / 1000 }')

echo "sessions: $SESSIONS of $LINES lines; plain check: $plain_ms ms"
for rep in $(seq "$REPS"); do
    out=$("$DERA" upgrade --force --socket "$SOCK")
    for _ in $(seq 200); do grep -q "took over" <(tail -n 5 "$LOG") && break; sleep 0.05; done
    hand=$(grep "handing" "$LOG" | tail -n 1)
    took=$(grep "took over" "$LOG" | tail -n 1)
    so_far=$(sed -E 's/.*, ([0-9]+) ms so far\).*/\1/' <<<"$hand")
    bytes=$(sed -E 's/.*\(([0-9]+) bytes,.*/\1/' <<<"$hand")
    takeover=$(sed -E 's/.* in ([0-9]+) ms$/\1/' <<<"$took")
    t_hand=$(ms_of "$(cut -d' ' -f1 <<<"$hand")")
    t_took=$(ms_of "$(cut -d' ' -f1 <<<"$took")")
    awk -v so_far="$so_far" -v plain="$plain_ms" -v th="$t_hand" -v tt="$t_took" \
        -v bytes="$bytes" -v takeover="$takeover" -v rep="$rep" -v out="$out" 'BEGIN {
        before = so_far - plain; across = tt - th
        printf "upgrade %d: handoff %.1f MiB; freeze to exec %.0f ms, exec and takeover %.0f ms (takeover alone %d ms); frozen %.0f ms\n",
               rep, bytes / 1048576, before, across, takeover, before + across
        printf "  %s\n", out
    }'
done
