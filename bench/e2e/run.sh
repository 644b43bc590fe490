#!/usr/bin/env bash
# End-to-end benchmark of dera against tmux and dtach on this machine, in one run:
#   (a) throughput: a program cats a stream (64 MiB) of coloured output, then one of
#       short numbered lines, while 1 and then 8 attached clients drain it: time,
#       MiB/s, the server's CPU (and per MiB), and whether every byte (dera, dtach)
#       or every line (tmux, which redraws) arrived;
#   (b) attach: from starting the attaching client until the session's last line is
#       on its terminal (both clients run in a pseudo-terminal of their own), for a
#       session with 10,000 lines of history;
#   (c) memory: the server's RSS per idle session of 10,000 lines, with 1, 10 and 50
#       such sessions.
#
# Usage: bench/e2e/run.sh            (from the repository's top folder)
# Settings (environment): BUILD=build/e2ebench MIB=64 CLIENTS="1 8" REPS=3
#   STREAMS="coloured numbered" (CLIENTS may hold 0: the program alone, no client)
#   ATTACH_REPS=20 LINES=10000 SESSIONS="1 10 50"
#   SKIP="" (any of: a b c dera dera-pty tmux dtach)
#   KEEP=1 keeps the private work folder; OUT=FILE copies the results there.
#
# Needs tmux and dtach on PATH, python3, and the two targets built:
#   ninja -C build/e2ebench -j2 dera dera-bench-client
# The daemon runs on a socket in a private folder under /tmp, never the user's own.

set -euo pipefail

TOP=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$TOP/build/e2ebench}
MIB=${MIB:-64}
CLIENTS=${CLIENTS:-"1 8"}
REPS=${REPS:-3}
STREAMS=${STREAMS:-"coloured numbered"}
ATTACH_REPS=${ATTACH_REPS:-20}
LINES=${LINES:-10000}
SESSIONS=${SESSIONS:-"1 10 50"}
SKIP=${SKIP:-}

DERA=$BUILD/src/main/dera
BC=$BUILD/bench/client/dera-bench-client
for tool in "$DERA" "$BC"; do
    [[ -x $tool ]] || { echo "run.sh: $tool is missing; build it first" >&2; exit 1; }
done
command -v tmux >/dev/null || { echo "run.sh: tmux is missing (apt-get install tmux)" >&2; exit 1; }
command -v dtach >/dev/null || { echo "run.sh: dtach is missing (apt-get install dtach)" >&2; exit 1; }

W=$(mktemp -d /tmp/dera-e2e.XXXXXX)
chmod 700 "$W"
export TERM=xterm-256color
unset TMUX

DERA_PIDS=()
TMUX_SOCKS=()
DTACH_PIDS=()
cleanup() {
    local pid sock
    for sock in "${TMUX_SOCKS[@]}"; do tmux -S "$sock" kill-server 2>/dev/null || true; done
    for pid in "${DTACH_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${DERA_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [[ -z ${KEEP:-} ]]; then rm -rf "$W"; else echo "work folder kept: $W" >&2; fi
}
trap cleanup EXIT

skip() { [[ " $SKIP " == *" $1 "* ]]; }
now_ns() { date +%s%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# utime + stime in clock ticks (the name in /proc/PID/stat may hold spaces)
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
TICK=$(getconf CLK_TCK)
stat_field() { { grep -oE "(^| )$2=[^ ]*" "$1" 2>/dev/null || true; } | tail -1 | sed 's/.*=//'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Waits until `count` files matching the glob hold a "ready" line.
wait_ready() {
    local glob=$1 count=$2 deadline=$((SECONDS + 30)) n
    while :; do
        n=$(cat $glob 2>/dev/null | grep -c '^ready' || true)
        ((n >= count)) && return 0
        ((SECONDS < deadline)) || { echo "run.sh: clients not ready ($n of $count): $glob" >&2; return 1; }
        sleep 0.05
    done
}

# Waits until dera lists `count` clients on the session with the key `name`.
wait_dera_clients() { # SOCKET NAME COUNT
    local deadline=$((SECONDS + 30)) n
    while :; do
        n=$("$DERA" ls --socket "$1" | grep -F "[$2]" |
            awk '{ for (i = 2; i <= NF; i++) if ($i == "client(s)") print $(i - 1) }')
        ((${n:-0} >= $3)) && return 0
        ((SECONDS < deadline)) || { echo "run.sh: dera clients not attached (${n:-0} of $3)" >&2; return 1; }
        sleep 0.05
    done
}

wait_files() {
    local glob=$1 count=$2 deadline=$((SECONDS + 120))
    while (($(ls $glob 2>/dev/null | wc -l) < count)); do
        ((SECONDS < deadline)) || { echo "run.sh: timed out waiting for $glob" >&2; return 1; }
        sleep 0.1
    done
}

log() { echo "$*" | tee -a "$W/results.txt"; }

# ---- the streams ---------------------------------------------------------------
declare -A STREAM_LINES_OF STREAM_BYTES_OF
for text in $STREAMS; do
    read -r STREAM_LINES STREAM_BYTES < <(python3 "$TOP/bench/e2e/gen_stream.py" bytes $((MIB * 1048576)) "$W/stream.$text" "$text")
    STREAM_LINES_OF[$text]=$STREAM_LINES
    STREAM_BYTES_OF[$text]=$STREAM_BYTES
done
read -r HIST_LINES HIST_BYTES < <(python3 "$TOP/bench/e2e/gen_stream.py" lines "$LINES" "$W/history")
LAST_MARK=$(printf '@@%07d' $((HIST_LINES - 1)))

log "# dera end-to-end run, $(date -u '+%Y-%m-%d %H:%M UTC')"
log "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load at start $(cut -d' ' -f1-3 /proc/loadavg)"
log "versions: dera $($DERA version 2>/dev/null | head -1), $(tmux -V), dtach $(dtach --help 2>&1 | head -1 | awk '{ print $NF }')"
for text in $STREAMS; do
    log "stream $text: ${STREAM_LINES_OF[$text]} lines, ${STREAM_BYTES_OF[$text]} bytes ($(awk -v b="${STREAM_BYTES_OF[$text]}" 'BEGIN { printf "%.2f", b / 1048576 }') MiB)"
done
log "history: $HIST_LINES lines, $HIST_BYTES bytes"

# The session's program: note the server's pid (its parent), wait for the go, then
# write the stream. The coloured one is catted with output processing off; the
# numbered one is written by seq, one write per line as it does to a terminal, with
# output processing on (its LF arrive as CR LF): the bytes are the file's either way.
# With no client the program notes its own end, which then ends the timing.
stream_program() { # NAME CLIENTS
    local setup="stty -opost;" write="cat $W/stream.$TEXT"
    if [[ $TEXT == numbered ]]; then
        setup=""
        write="seq -f '@@%07.0f' 0 $((STREAM_LINES_OF[$TEXT] - 1))"
    fi
    if (($2 == 0)); then
        write="$write; touch $W/done.$1; exec sleep 5"
    else
        write="exec $write"
    fi
    echo "echo \$PPID > $W/server.$1; $setup read go < $W/go.$1; $write"
}
idle_program() { # NAME
    echo "stty -opost; cat $W/history; touch $W/done.$1; exec sleep 1000000"
}

# Starts the clients' stream, times it until every client has ended, and logs one
# line: kind clients rep secs MiB/s server-cpu delivered.
# Needs: NAME, TEXT, the client pids in CPIDS, their stats files $W/st.NAME.*.
finish_stream() { # KIND CLIENTS REP
    local kind=$1 n=$2 rep=$3 server c0 c1 t0 t1 s i ok=0 lines_min="" bytes_min="" snaps=0
    local STREAM_LINES=${STREAM_LINES_OF[$TEXT]} STREAM_BYTES=${STREAM_BYTES_OF[$TEXT]}
    server=$(cat "$W/server.$NAME")
    c0=$(cpu_ticks "$server")
    t0=$(now_ns)
    echo go > "$W/go.$NAME"
    # dtach's master and tmux's server may end with the session: their CPU is read
    # while the clients run, and the last reading counts
    c1=$c0
    local p alive=1
    while ((alive)); do
        c1=$(cpu_ticks "$server" 2>/dev/null || echo "$c1")
        alive=0
        for p in "${CPIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
        ((n == 0)) && [[ ! -e $W/done.$NAME ]] && alive=1
        ((alive)) && sleep 0.02
    done
    ((n == 0)) || wait "${CPIDS[@]}" || true
    t1=$(now_ns)
    c1=$(cpu_ticks "$server" 2>/dev/null || echo "$c1")
    s=$(secs "$t0" "$t1")
    local last=0
    for ((i = 1; i <= n; i++)); do
        local f=$W/st.$NAME.$i b m sn l
        b=$(stat_field "$f" bytes); m=$(stat_field "$f" markers); sn=$(stat_field "$f" snapshots)
        l=$(stat_field "$f" last_byte_ns)
        [[ -n $b ]] || { b=0; m=0; }
        [[ -z $bytes_min || $b -lt $bytes_min ]] && bytes_min=$b
        [[ -z $lines_min || $m -lt $lines_min ]] && lines_min=$m
        [[ -n $l && $l -gt $last ]] && last=$l
        ((snaps += ${sn:-1} - 1)) || true
    done
    local delivered
    if ((n == 0)); then
        delivered="no client"
        last=$t1
    elif [[ $kind == tmux ]]; then
        delivered="lines $lines_min/$STREAM_LINES"
    else
        delivered="bytes $bytes_min/$STREAM_BYTES lines $lines_min/$STREAM_LINES"
        [[ $kind == dera ]] && delivered+=" stale-snapshots $snaps"
    fi
    # the time to the last byte at the slowest client; the session's end comes after
    local d mibs cpu per_mib
    d=$(secs "$t0" "$last")
    mibs=$(awk -v b="$STREAM_BYTES" -v s="$d" 'BEGIN { printf "%.1f", b / 1048576 / s }')
    cpu=$(awk -v a="$c0" -v b="$c1" -v t="$TICK" 'BEGIN { printf "%.2f", (b - a) / t }')
    per_mib=$(awk -v c="$cpu" -v b="$STREAM_BYTES" 'BEGIN { printf "%.1f", c * 1000 / (b / 1048576) }')
    log "stream $kind text=$TEXT clients=$n rep=$rep secs=$d mib_s=$mibs end_secs=$s server_cpu_s=$cpu cpu_ms_per_mib=$per_mib $delivered"
}

# ---- (a) throughput --------------------------------------------------------------
start_dera() { # SOCKET LOG
    "$DERA" serve --socket "$1" --idle-exit never 2>"$2" &
    DERA_PIDS+=($!)
    local deadline=$((SECONDS + 10))
    until [[ -S $1 ]]; do
        ((SECONDS < deadline)) || { echo "run.sh: dera did not start" >&2; cat "$2" >&2; exit 1; }
        sleep 0.02
    done
}

TCONF=$W/tmux.conf
cat >"$TCONF" <<'EOF'
set -g history-limit 10000
set -g status off
set -g exit-empty off
set -g remain-on-exit off
EOF

if ! skip a; then
    DSOCK=$W/d.sock
    start_dera "$DSOCK" "$W/dera-a.log"
    TSOCK=$W/t.sock
    TMUX_SOCKS+=("$TSOCK")
    tmux -S "$TSOCK" -f "$TCONF" start-server
    for TEXT in $STREAMS; do
        for n in $CLIENTS; do
            for ((rep = 1; rep <= REPS; rep++)); do
                if ! skip dera; then
                    NAME=dera-$TEXT-$n-$rep
                    mkfifo "$W/go.$NAME"
                    "$BC" --socket "$DSOCK" new "$NAME" -- sh -c "$(stream_program "$NAME" "$n")" >/dev/null
                    CPIDS=()
                    for ((i = 1; i <= n; i++)); do
                        "$BC" --socket "$DSOCK" attach "$NAME" --stats >/dev/null 2>"$W/st.$NAME.$i" &
                        CPIDS+=($!)
                    done
                    wait_ready "$W/st.$NAME.*" "$n"
                    wait_files "$W/server.$NAME" 1
                    finish_stream dera "$n" "$rep"
                fi
                if ! skip dera-pty; then
                    # the same, each client in a pseudo-terminal of its own like the others'
                    NAME=dera-pty-$TEXT-$n-$rep
                    mkfifo "$W/go.$NAME"
                    "$BC" --socket "$DSOCK" new "$NAME" -- sh -c "$(stream_program "$NAME" "$n")" >/dev/null
                    CPIDS=()
                    for ((i = 1; i <= n; i++)); do
                        "$BC" pty --stats -- "$BC" --socket "$DSOCK" attach "$NAME" >/dev/null 2>"$W/st.$NAME.$i" &
                        CPIDS+=($!)
                    done
                    wait_dera_clients "$DSOCK" "$NAME" "$n"
                    wait_files "$W/server.$NAME" 1
                    finish_stream dera-pty "$n" "$rep"
                fi
                if ! skip tmux; then
                    NAME=tmux-$TEXT-$n-$rep
                    mkfifo "$W/go.$NAME"
                    tmux -S "$TSOCK" new-session -d -s "$NAME" -x 80 -y 24 "$(stream_program "$NAME" "$n")"
                    CPIDS=()
                    for ((i = 1; i <= n; i++)); do
                        "$BC" pty --stats -- tmux -S "$TSOCK" attach -t "$NAME" >/dev/null 2>"$W/st.$NAME.$i" &
                        CPIDS+=($!)
                    done
                    wait_ready "$W/st.$NAME.*" "$n"
                    wait_files "$W/server.$NAME" 1
                    sleep 0.3  # let the first redraws settle
                    finish_stream tmux "$n" "$rep"
                fi
                if ! skip dtach; then
                    NAME=dtach-$TEXT-$n-$rep
                    mkfifo "$W/go.$NAME"
                    dtach -n "$W/$NAME.sock" -r none sh -c "$(stream_program "$NAME" "$n")"
                    wait_files "$W/server.$NAME" 1
                    DTACH_PIDS+=("$(cat "$W/server.$NAME")")
                    CPIDS=()
                    for ((i = 1; i <= n; i++)); do
                        "$BC" pty --stats -- dtach -a "$W/$NAME.sock" -r none -E -z >/dev/null 2>"$W/st.$NAME.$i" &
                        CPIDS+=($!)
                    done
                    sleep 1  # dtach attaches silently: give every client time to connect
                    finish_stream dtach "$n" "$rep"
                fi
            done
        done
    done
fi

# ---- (b) attach time ---------------------------------------------------------------
if ! skip b; then
    DSOCK=$W/db.sock
    start_dera "$DSOCK" "$W/dera-b.log"
    TSOCK=$W/tb.sock
    TMUX_SOCKS+=("$TSOCK")
    tmux -S "$TSOCK" -f "$TCONF" start-server
    "$BC" --socket "$DSOCK" new hist -- sh -c "$(idle_program dera-hist)" >/dev/null
    tmux -S "$TSOCK" new-session -d -s hist -x 80 -y 24 "$(idle_program tmux-hist)"
    wait_files "$W/done.*-hist" 2
    # an idle session: dera compresses a terminal 2 s after its output stops
    sleep 3
    # the history must hold every line before timing starts
    "$BC" --socket "$DSOCK" attach hist --snapshot-only --stats >/dev/null 2>"$W/hist-check"
    log "attach dera history check: $(stat_field "$W/hist-check" markers) of $HIST_LINES lines in the snapshot, $(stat_field "$W/hist-check" snapshot_bytes) snapshot bytes"
    log "attach tmux history check: $(tmux -S "$TSOCK" capture-pane -p -t hist -S - | grep -c '@@') of $HIST_LINES lines in the pane"
    # Every time below counts from the fork of the attaching client by the pty
    # wrapper, which owns the pseudo-terminal's master: the wrapper's own start is
    # not in them. `printf` of the last line under the same wrapper is the floor
    # (starting a small program and its first output crossing the terminal).
    ds=() dw=() dm=() db=() dn=() dl=() da=() dx=() dd=() dc=() ts=() tw=() ps=()
    for ((rep = 1; rep <= ATTACH_REPS; rep++)); do
        if ! skip dera; then
            # like tmux's client: in a pseudo-terminal, until the last line is on it
            rm -f "$W/at.dera"
            "$BC" pty --until "$LAST_MARK" --stats -- \
                "$BC" --socket "$DSOCK" attach hist --stats-file "$W/at.dera" >/dev/null 2>"$W/at.dera.pty"
            ds+=("$(stat_field "$W/at.dera.pty" until_ms)")
            dw+=("$(stat_field "$W/at.dera.pty" elapsed_ms)")
            dm+=("$(stat_field "$W/at.dera" main_ms)")
            db+=("$(stat_field "$W/at.dera" buffer_ms)")
            dn+=("$(stat_field "$W/at.dera" connected_ms)")
            dl+=("$(stat_field "$W/at.dera" listed_ms)")
            da+=("$(stat_field "$W/at.dera" attach_ms)")
            dx+=("$(stat_field "$W/at.dera" screen_decode_ms)")
            dd+=("$(stat_field "$W/at.dera" decode_ms)")
            dc+=("$(stat_field "$W/at.dera" screen_ms)")
        fi
        if ! skip tmux; then
            "$BC" pty --until "$LAST_MARK" --stats -- tmux -S "$TSOCK" attach -t hist >/dev/null 2>"$W/at.tmux"
            ts+=("$(stat_field "$W/at.tmux" until_ms)")
            tw+=("$(stat_field "$W/at.tmux" elapsed_ms)")
        fi
        "$BC" pty --until "$LAST_MARK" --stats -- printf '%s\r\n' "$LAST_MARK" >/dev/null 2>"$W/at.printf"
        ps+=("$(stat_field "$W/at.printf" until_ms)")
    done
    # median [p10-p90] of a list of milliseconds
    spread() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; lo = v[int(NR * 0.1) + 1]; hi = v[NR - int(NR * 0.1)]; printf "%.2f [%.2f-%.2f]", m, lo, hi }'; }
    if ! skip dera; then
        log "attach dera reps=$ATTACH_REPS median [p10-p90] ms from the client's fork: to_screen=$(echo "${ds[*]}" | spread) whole_process=$(echo "${dw[*]}" | spread); in the client: main=$(echo "${dm[*]}" | spread) buffer_backed=$(echo "${db[*]}" | spread) welcomed=$(echo "${dn[*]}" | spread) listed=$(echo "${dl[*]}" | spread) screen_written=$(echo "${dc[*]}" | spread); attach_to_last_chunk=$(echo "${da[*]}" | spread) screen_decode=$(echo "${dx[*]}" | spread) whole_decode_after_the_screen=$(echo "${dd[*]}" | spread) (the client draws the screen from the snapshot's screens, then decodes all $HIST_LINES lines; hung up once the last line is on its terminal)"
    fi
    if ! skip tmux; then
        log "attach tmux reps=$ATTACH_REPS median [p10-p90] ms from the client's fork: to_screen=$(echo "${ts[*]}" | spread) whole_process=$(echo "${tw[*]}" | spread) (until the last line is drawn; then hung up)"
    fi
    log "attach printf reps=$ATTACH_REPS median [p10-p90] ms from its fork: to_screen=$(echo "${ps[*]}" | spread) (the wrapper's floor: a small program printing the last line)"
fi

# ---- (c) memory with idle sessions -------------------------------------------------
if ! skip c; then
  for count in $SESSIONS; do
    if ! skip dera; then
        DSOCK=$W/dc$count.sock
        start_dera "$DSOCK" "$W/dera-c$count.log"
        dpid=${DERA_PIDS[-1]}
        sleep 0.5
        base=$(rss_kb "$dpid")
        for ((i = 1; i <= count; i++)); do
            "$BC" --socket "$DSOCK" new "m$i" -- sh -c "$(idle_program "dera$count-m$i")" >/dev/null
        done
        wait_files "$W/done.dera$count-m*" "$count"
        sleep 3
        r3=$(rss_kb "$dpid")
        sleep 12
        r15=$(rss_kb "$dpid")
        "$BC" --socket "$DSOCK" attach "m$count" --snapshot-only --stats >/dev/null 2>"$W/mem-check"
        log "memory dera sessions=$count base_kb=$base rss_kb_after_3s=$r3 rss_kb_after_15s=$r15 per_session_kb=$(((r3 - base) / count)) per_session_kb_15s=$(((r15 - base) / count)) threads=$(ls /proc/"$dpid"/task | wc -l) (last session's snapshot holds $(stat_field "$W/mem-check" markers) lines)"
        kill "$dpid"
    fi
    if ! skip tmux; then
        TSOCK=$W/tc$count.sock
        TMUX_SOCKS+=("$TSOCK")
        tmux -S "$TSOCK" -f "$TCONF" start-server
        tpid=$(tmux -S "$TSOCK" display -p '#{pid}' 2>/dev/null || true)
        if [[ -z $tpid ]]; then
            # display needs a session: make one and count its cost into the base
            tmux -S "$TSOCK" new-session -d -s base -x 80 -y 24 "sleep 1000000"
            tpid=$(tmux -S "$TSOCK" display -p -t base '#{pid}')
        fi
        sleep 0.5
        base=$(rss_kb "$tpid")
        for ((i = 1; i <= count; i++)); do
            tmux -S "$TSOCK" new-session -d -s "m$i" -x 80 -y 24 "$(idle_program "tmux$count-m$i")"
        done
        wait_files "$W/done.tmux$count-m*" "$count"
        sleep 3
        r3=$(rss_kb "$tpid")
        sleep 12
        r15=$(rss_kb "$tpid")
        log "memory tmux sessions=$count base_kb=$base rss_kb_after_3s=$r3 rss_kb_after_15s=$r15 per_session_kb=$(((r3 - base) / count)) per_session_kb_15s=$(((r15 - base) / count)) ($(tmux -S "$TSOCK" capture-pane -p -t "m$count" -S - | grep -c '@@') lines in the last pane)"
        tmux -S "$TSOCK" kill-server 2>/dev/null || true
    fi
  done
fi

log "load at end $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ -n ${OUT:-} ]]; then cp "$W/results.txt" "$OUT"; fi
