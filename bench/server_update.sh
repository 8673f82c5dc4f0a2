#!/usr/bin/env bash
# The update from the application server next to curl, on loopback, in the same run:
#   - `updater /UPDATEMODE` bringing an empty client folder up to date from the reference server
#     (one compare_files, then get_file requests in parts of 100000 bytes, base64 in XML);
#   - curl fetching the same files from the server's static route (/published/...), one process,
#     one kept-alive connection.
# The updater runs twice per round: with its default settings (answers compressed by the
# server, "gzipv2") and with ServerCompression=FALSE (answers as they are, like curl's).
# The published folder holds one large file and a tree of small files. Each side runs RUNS times,
# alternating, into a fresh folder; medians of wall time and of peak resident memory (from
# /usr/bin/time -v) are reported, and every result is checked with cmp against the published
# folder.
#
#   bench/server_update.sh [build folder]            (default: build)
#   BIG_MB=256 FILES=2000 FILE_KB=16 RUNS=3 WORK=/tmp bench/server_update.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
updater=$build/client/updater/updater
server=$build/tools/appserver/appserver
big_mb=${BIG_MB:-256}
files=${FILES:-2000}
file_kb=${FILE_KB:-16}
runs=${RUNS:-3}
work=$(mktemp -d "${WORK:-/tmp}/velm-server-bench-XXXXXX")
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
for tool in "$updater" "$server"; do
    [ -x "$tool" ] || { echo "build $tool first (cmake --build $build)" >&2; exit 1; }
done
for tool in /usr/bin/time curl; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

pub=$work/published
echo "Generating $big_mb MB + $files files of $file_kb KiB under $pub ..."
mkdir -p "$pub"
head -c "$((big_mb * 1024 * 1024))" /dev/urandom >"$pub/big.bin"
python3 - "$pub/tree" "$files" "$file_kb" <<'PY'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) * 1024
block = os.urandom(1 << 20)
for i in range(count):
    folder = os.path.join(root, "d%02d" % (i % 20))
    os.makedirs(folder, exist_ok=True)
    offset = (i * 7919) % (len(block) - size)
    with open(os.path.join(folder, "file%05d.bin" % i), "wb") as f:
        f.write(block[offset:offset + size])
PY
printf '[CLIENTUPDATE]\nclient_resource_description=%s\n' \
    '<RESOURCELIST><RESOURCE><RESOURCE NAME="CLIENT" REQUIRED="1"><ITEM><ITEM PATH="*.bin"/><ITEM PATH="tree\*\*.bin"/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>' \
    >"$work/server.ini"

"$server" --config "$work/server.ini" --publish "$pub" --port 0 --port-file "$work/port" \
    --log /dev/null >/dev/null &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/"

# curl's list of the same files.
(cd "$pub" && find . -type f -printf '%P\n' | LC_ALL=C sort) | while read -r name; do
    printf 'url = "%spublished/%s"\noutput = "%s"\n' "$url" "$name" "$name"
done >"$work/curl.cfg"

# The updater's settings, log and locks, kept between runs like a real user's.
export XDG_CONFIG_HOME=$work/state/config XDG_DATA_HOME=$work/state/data
export XDG_RUNTIME_DIR=$work/state/run
mkdir -p "$XDG_RUNTIME_DIR"

check() {
    local folder=$1 name
    (cd "$pub" && find . -type f -printf '%P\n') | while read -r name; do
        cmp -s "$pub/$name" "$folder/$name" || { echo "MISMATCH: $folder/$name" >&2; exit 1; }
    done
}
# Runs a command under /usr/bin/time -v; prints "seconds kilobytes".
measure() {
    local report=$work/time.txt
    /usr/bin/time -v -o "$report" "$@" >/dev/null 2>&1
    awk -F': ' '/Elapsed \(wall clock\)/ {
                    n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]
                }
                /Maximum resident set size/ { kb = $2 }
                END { printf "%.3f %d\n", s, kb }' "$report"
}

: >"$work/updater.txt"
: >"$work/plain.txt"
: >"$work/curl.txt"
update_once() {
    local client=$1 compression=$2 results=$3
    mkdir -p "$client"
    cp "$updater" "$client/updater"
    printf '[SERVER]\nServerMode=HTTP\nServerCompression=%s\n[HTTP]\nURL=%s\n' \
        "$compression" "$url" >"$client/Velm2Clnt.ini"
    measure "$client/updater" /UPDATEMODE >>"$results"
    check "$client"
    rm -rf "$client"
}
for run in $(seq "$runs"); do
    update_once "$work/client$run" TRUE "$work/updater.txt"
    update_once "$work/plain$run" FALSE "$work/plain.txt"
    fetched=$work/curl$run
    mkdir -p "$fetched"
    (cd "$fetched" && measure curl -sf --create-dirs -K "$work/curl.cfg") >>"$work/curl.txt"
    check "$fetched"
    rm -rf "$fetched"
    echo "run $run: updater $(tail -1 "$work/updater.txt")  uncompressed $(tail -1 "$work/plain.txt")  curl $(tail -1 "$work/curl.txt")  (s KiB)"
done

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
col() { cut -d' ' -f"$2" "$work/$1.txt" | median; }
echo
echo "files: 1 x $big_mb MB + $files x $file_kb KiB; runs: $runs (medians)"
printf 'updater (default settings):      %8.3f s  peak RSS %6d KiB\n' "$(col updater 1)" "$(col updater 2)"
printf 'updater (ServerCompression=FALSE): %6.3f s  peak RSS %6d KiB\n' "$(col plain 1)" "$(col plain 2)"
printf 'curl (static route):             %8.3f s  peak RSS %6d KiB\n' "$(col curl 1)" "$(col curl 2)"
awk -v u="$(col updater 1)" -v p="$(col plain 1)" -v c="$(col curl 1)" \
    'BEGIN { printf "wall-time ratio updater/curl: %.2f (default), %.2f (uncompressed)\n", u / c, p / c }'
