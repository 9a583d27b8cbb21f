#!/bin/sh
# Throughput of one whole transfer between two console instances on loopback, beside the
# same file copied by nc over TCP in the same run.
#
#   bench/transfer_bench.sh SIZE_MB [kestrovan options...]
#   e.g. bench/transfer_bench.sh 20 /packet:4096 /rate:3000
#        bench/transfer_bench.sh 20 /tcp
#
# KESTROVAN names the binary (default ./build/kestrovan); TIMEOUT bounds each run in seconds
# (default 600). MB is 2^20 bytes. The seconds run from the sender's start to the receiver's
# exit, so they include the handshakes (one control message per 2 s).
set -eu

if [ $# -lt 1 ] || ! [ "$1" -gt 0 ] 2>/dev/null; then
    echo "usage: $0 SIZE_MB [kestrovan options...]" >&2
    exit 2
fi
size_mb=$1
shift
bin=${KESTROVAN:-./build/kestrovan}
limit=${TIMEOUT:-600}
[ -x "$bin" ] || { echo "no kestrovan at $bin (set KESTROVAN)" >&2; exit 2; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
command -v nc >/dev/null || { echo "nc (netcat-openbsd) is needed" >&2; exit 2; }

rpid=
npid=
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-bench-XXXXXX")
trap 'kill $rpid $npid 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
mkdir "$work/send" "$work/recv"
file=$work/send/payload.bin
head -c $((size_mb * 1048576)) /dev/urandom >"$file"

now() { date +%s.%N; }
rate() { awk -v mb="$size_mb" -v s="$1" 'BEGIN { printf "%.2f", mb / s }'; }
random_port() { echo $((20000 + $(od -An -N2 -tu2 /dev/urandom) % 30000)); }

# kestrovan: the receiver falls back to a free port when the one asked for is taken, and
# says which one it listens on.
(cd "$work/recv" && exec timeout "$limit" "$bin" /console /port:"$(random_port)" /acceptall \
    /exit </dev/null 2>"$work/recv.log") &
rpid=$!
port=
for _ in $(seq 100); do
    port=$(sed -n 's/^Ready\.\. listening at .* : \([0-9]*\)$/\1/p' "$work/recv.log" 2>/dev/null | head -n1)
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "receiver did not start:" >&2; cat "$work/recv.log" >&2; exit 1; }

start=$(now)
sender_rc=0
(cd "$work/send" && timeout "$limit" "$bin" /console /port:"$(random_port)" \
    /sendip:127.0.0.1:"$port" /file:"$file" /exit "$@" </dev/null 2>"$work/send.log") ||
    sender_rc=$?
receiver_rc=0
wait "$rpid" || receiver_rc=$?
rpid=
kv_secs=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')

passes=$(sed -n 's/^Pass \([0-9]*\)\.\.\.$/\1/p' "$work/recv.log" | tail -n1)
efficiency=$(sed -n 's/.*efficiency: %\([0-9]*\).*/\1/p' "$work/send.log" | tail -n1)
if [ "$sender_rc" -ne 0 ] || [ "$receiver_rc" -ne 0 ] || ! cmp -s "$file" "$work/recv/payload.bin"
then
    echo "kestrovan transfer failed (sender $sender_rc, receiver $receiver_rc)" >&2
    tail -n 5 "$work/send.log" "$work/recv.log" >&2
    exit 1
fi

# nc over TCP; a listener that cannot bind its port ends at once, so try a few.
nc_secs=
for _ in 1 2 3 4 5; do
    nport=$(random_port)
    timeout "$limit" nc -l -p "$nport" >"$work/nc.out" 2>"$work/nc.log" &
    npid=$!
    sleep 0.2
    kill -0 "$npid" 2>/dev/null || { wait "$npid" || true; continue; }
    start=$(now)
    timeout "$limit" nc -N 127.0.0.1 "$nport" <"$file"
    wait "$npid" || true
    npid=
    nc_secs=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
    break
done
if [ -z "$nc_secs" ] || ! cmp -s "$file" "$work/nc.out"; then
    echo "nc transfer failed" >&2
    exit 1
fi

echo "file: $size_mb MB, kestrovan options: ${*:-(defaults)}"
printf '%-10s %10s %10s %8s %11s\n' "" seconds "MB/s" passes efficiency
printf '%-10s %10s %10s %8s %10s%%\n' kestrovan "$kv_secs" "$(rate "$kv_secs")" "$passes" \
    "$efficiency"
printf '%-10s %10s %10s %8s %11s\n' "nc (tcp)" "$nc_secs" "$(rate "$nc_secs")" - -
