#!/usr/bin/env bash
# The update from the application server next to curl, in the same run:
#   - `updater /UPDATEMODE` bringing an empty client folder up to date from the reference server
#     (one compare_files, then get_file requests in parts of 100000 bytes, base64 in XML), in four
#     settings: DownloadWindow=1 (one get_file request at a time) and the default window, each
#     with answers compressed by the server ("gzipv2", the default) and with
#     ServerCompression=FALSE (answers as they are, like curl's);
#   - curl fetching the same files from the server's static route (/published/...), one process,
#     one kept-alive connection.
# The published folder holds one large file and a tree of small files. Each side runs RUNS times,
# alternating, into a fresh folder; medians of wall time and of peak resident memory (from
# /usr/bin/time -v) are reported with the ratio to curl, and every result is checked with cmp
# against the published folder.
#
# The set runs twice: on plain loopback, and with a round trip of 2 x DELAY_MS (default 10) ms
# added. The delay comes from netem on the loopback interface of a fresh network namespace
# (`unshare -n`, as root: server and clients run inside it); where netem is unavailable (no
# unshare, no tc, or a kernel without sch_netem) a relay on loopback holds every chunk DELAY_MS
# in each direction instead (bench/delay_relay.py; connection set-up is not delayed there).
#   DELAY=auto (default: netem, else the relay) | netem | relay | off
#
# Each run also records the CPU time of the client (user + system, from /usr/bin/time) and the
# server's CPU time during it (from /proc/<pid>/stat), reported as medians next to the wall time:
# on a loaded machine they compare where wall times do not. CONFIGS picks the updater settings
# by name (default all: "w1 wd w1plain wdplain"; e.g. CONFIGS=wdplain for the uncompressed update
# with the default window alone).
#
# RATE_MBIT (megabits a second, each direction, all connections together) limits the delayed
# set's link through the relay (which it then uses): RATE_MBIT=100 DELAY_MS=2.5 is a 100 Mbit/s
# line with 5 ms round trips. FOLDER publishes the regular files of that folder (each as
# <name>.bin) instead of the generated random data: a realistic client folder, such as the
# build's own programs and libraries.
#
# With a compressed setting among CONFIGS and a build with VELM_BENCH=ON, the script then runs the
# floor of reading compressed answers (bench_serverconn's BM_Part*/2: inflating and decoding the
# answers of the published files, with zlib and with libdeflate) and prints the updater's CPU per
# MiB of file content beside it, all from the same run.
#
# MODE=rss publishes one file of RSS_MB MB (default 1024) alone and runs each updater setting
# once, to show its peak resident memory (goal: below 64 MB) next to curl's.
#
#   bench/server_update.sh [build folder]            (default: build)
#   BIG_MB=256 FILES=2000 FILE_KB=16 RUNS=3 DELAY_RUNS=3 WORK=/tmp bench/server_update.sh
#   MODE=rss RSS_MB=1024 bench/server_update.sh
#   FOLDER=/tmp/binaries RATE_MBIT=100 DELAY_MS=2.5 CONFIGS="wd wdplain" bench/server_update.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
updater=$build/client/updater/updater
server=$build/testing/appserver/appserver
mode=${MODE:-set}
big_mb=${BIG_MB:-256}
files=${FILES:-2000}
file_kb=${FILE_KB:-16}
runs=${RUNS:-3}
delay_runs=${DELAY_RUNS:-$runs}
delay_ms=${DELAY_MS:-10}
delay=${DELAY:-auto}
rate_mbit=${RATE_MBIT:-}
folder=${FOLDER:-}
if [ -n "$rate_mbit" ] && [ "$delay" != off ]; then
    delay=relay  # netem here adds the delay alone
fi
if [ "$mode" = rss ]; then
    big_mb=${RSS_MB:-1024}
    files=0
    runs=1
    delay=off
fi
# The settings measured: name, label, ServerCompression, DownloadWindow (empty: the default).
configs=(
    "w1 updater, DownloadWindow=1 TRUE 1"
    "wd updater, default window TRUE -"
    "w1plain updater, DownloadWindow=1, ServerCompression=FALSE FALSE 1"
    "wdplain updater, default window, ServerCompression=FALSE FALSE -"
)
if [ -n "${CONFIGS:-}" ]; then
    chosen=()
    for config in "${configs[@]}"; do
        for name in $CONFIGS; do
            if [ "${config%% *}" = "$name" ]; then chosen+=("$config"); fi
        done
    done
    [ "${#chosen[@]}" -gt 0 ] || { echo "CONFIGS names none of: w1 wd w1plain wdplain" >&2; exit 1; }
    configs=("${chosen[@]}")
fi

# Inside the network namespace (see run_delayed) the script only runs the delayed set on the
# data the outer run made.
inner=${VELM_BENCH_INNER:-}
if [ -n "$inner" ]; then
    work=$inner
else
    work=$(mktemp -d "${WORK:-/tmp}/velm-server-bench-XXXXXX")
fi
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    if [ -z "$inner" ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
for tool in "$updater" "$server"; do
    [ -x "$tool" ] || { echo "build $tool first (cmake --build $build)" >&2; exit 1; }
done
for tool in /usr/bin/time curl python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh bench)" >&2; exit 1; }
done
pub=$work/published

generate_random() {
    echo "Generating $big_mb MB + $files files of $file_kb KiB under $pub ..."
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
}
generate() {
    mkdir -p "$pub"
    if [ -n "$folder" ]; then
        echo "Publishing the files of $folder under $pub ..."
        find "$folder" -maxdepth 1 -type f -exec sh -c 'cp "$1" "$2/${1##*/}.bin"' _ {} "$pub" \;
    else
        generate_random
    fi
    # A production server keeps a connection for many requests (the reference server's default
    # closes it after five).
    printf '[SERVER]\nKeepAliveMax=1000\n[CLIENTUPDATE]\nclient_resource_description=%s\n' \
        '<RESOURCELIST><RESOURCE><RESOURCE NAME="CLIENT" REQUIRED="1"><ITEM><ITEM PATH="*.bin"/><ITEM PATH="tree\*\*.bin"/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>' \
        >"$work/server.ini"
    # The updater's settings, log and locks, kept between runs like a real user's.
    mkdir -p "$work/state/run"
}
export XDG_CONFIG_HOME=$work/state/config XDG_DATA_HOME=$work/state/data
export XDG_RUNTIME_DIR=$work/state/run

check() {
    local folder=$1 name
    (cd "$pub" && find . -type f -printf '%P\n') | while read -r name; do
        cmp -s "$pub/$name" "$folder/$name" || { echo "MISMATCH: $folder/$name" >&2; exit 1; }
    done
}
# The CPU time of the server so far, in clock ticks (user + system).
server_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
ticks_per_second=$(getconf CLK_TCK)
# Runs a command under /usr/bin/time -v; prints "seconds kilobytes client-cpu server-cpu" (the
# wall time taken here in nanoseconds: time's own has a resolution of 10 ms; CPU in seconds).
measure() {
    local report=$work/time.txt start end ticks
    # The previous run's written files go to the disk first, not during this one.
    sync
    ticks=$(server_ticks)
    start=$(date +%s%N)
    /usr/bin/time -v -o "$report" "$@" >/dev/null 2>&1 || { echo "FAILED: $*" >&2; exit 1; }
    end=$(date +%s%N)
    awk -v ns=$((end - start)) -v server=$(($(server_ticks) - ticks)) -v hz="$ticks_per_second" \
        -F': ' '/Maximum resident set size/ { kb = $2 }
                /User time \(seconds\)|System time \(seconds\)/ { cpu += $2 }
                END { printf "%.3f %d %.2f %.2f\n", ns / 1e9, kb, cpu, server / hz }' "$report"
}
# Waits for a port file; prints the port.
port_of() {
    local file=$1
    for _ in $(seq 200); do [ -s "$file" ] && break; sleep 0.05; done
    [ -s "$file" ] || { echo "no port in $file" >&2; exit 1; }
    cat "$file"
}

# Runs the whole set against a fresh server; results go to $work/<set>/<config>.txt.
# With "relay", the clients reach the server through bench/delay_relay.py.
run_set() {
    local set=$1 rounds=$2 via=${3:-}
    local out=$work/$set port run client config name label compression window fetched
    mkdir -p "$out"
    "$server" --config "$work/server.ini" --publish "$pub" --port 0 --port-file "$out/port" \
        --log /dev/null >/dev/null &
    server_pid=$!
    pids+=($!)
    port=$(port_of "$out/port")
    if [ "$via" = relay ]; then
        python3 "$root/bench/delay_relay.py" "$out/relay-port" "$port" "$delay_ms" $rate_mbit &
        pids+=($!)
        port=$(port_of "$out/relay-port")
    fi
    local url="http://127.0.0.1:$port/"
    (cd "$pub" && find . -type f -printf '%P\n' | LC_ALL=C sort) | while read -r name; do
        printf 'url = "%spublished/%s"\noutput = "%s"\n' "$url" "$name" "$name"
    done >"$out/curl.cfg"
    for run in $(seq "$rounds"); do
        local line="$set run $run:"
        for config in "${configs[@]}"; do
            read -r name label <<<"$config"
            compression=$(awk '{print $(NF-1)}' <<<"$config")
            window=$(awk '{print $NF}' <<<"$config")
            client=$work/client-$name
            mkdir -p "$client"
            cp "$updater" "$client/updater"
            {
                printf '[SERVER]\nServerMode=HTTP\nServerCompression=%s\n' "$compression"
                printf '[HTTP]\nURL=%s\n' "$url"
                if [ "$window" != - ]; then printf 'DownloadWindow=%s\n' "$window"; fi
            } >"$client/Velm2Clnt.ini"
            measure "$client/updater" /UPDATEMODE >>"$out/$name.txt"
            check "$client"
            rm -rf "$client"
            line+=" $name $(tail -1 "$out/$name.txt" | cut -d' ' -f1)s"
        done
        fetched=$work/curl-fetched
        mkdir -p "$fetched"
        (cd "$fetched" && measure curl -sf --create-dirs -K "$out/curl.cfg") >>"$out/curl.txt"
        check "$fetched"
        rm -rf "$fetched"
        echo "$line curl $(tail -1 "$out/curl.txt" | cut -d' ' -f1)s"
    done
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    pids=()
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
col() { cut -d' ' -f"$3" "$work/$1/$2.txt" | median; }
report() {
    local set=$1 title=$2 config name label curl
    [ -s "$work/$set/curl.txt" ] || return 0
    curl=$(col "$set" curl 1)
    echo
    echo "$title — $(wc -l <"$work/$set/curl.txt") runs, medians"
    printf '  %-52s %8s %8s %10s %8s %8s\n' "" "wall s" "/curl" "peak KiB" "cpu s" \
        "server s"
    printf '  %-52s %8.3f %8.2f %10d %8.2f %8.2f\n' "curl (static route, one connection)" \
        "$curl" 1 "$(col "$set" curl 2)" "$(col "$set" curl 3)" "$(col "$set" curl 4)"
    for config in "${configs[@]}"; do
        read -r name label <<<"$config"
        label=$(awk '{NF -= 2; print}' <<<"$label")
        printf '  %-52s %8.3f %8.2f %10d %8.2f %8.2f\n' "$label" "$(col "$set" "$name" 1)" \
            "$(awk -v a="$(col "$set" "$name" 1)" -v b="$curl" 'BEGIN { print a / b }')" \
            "$(col "$set" "$name" 2)" "$(col "$set" "$name" 3)" "$(col "$set" "$name" 4)"
    done
}

if [ -n "$inner" ]; then
    # A fresh network namespace: its loopback is down and has no queueing discipline yet.
    { ip link set lo up && tc qdisc add dev lo root netem delay "${delay_ms}ms"; } \
        2>"$work/netem.err" || exit 3
    run_set delayed "$delay_runs"
    exit 0
fi

round_trip() { awk -v d="$delay_ms" 'BEGIN { print 2 * d }'; }
# Runs the delayed set; prints why when it cannot.
run_delayed() {
    local how=$delay rc=0
    if [ "$how" = off ]; then
        echo "DELAY=off: the set with an added round trip is skipped."
        return
    fi
    if [ "$how" = auto ] || [ "$how" = netem ]; then
        if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v tc >/dev/null ||
            ! command -v ip >/dev/null; then
            echo "netem: needs root, unshare (util-linux), ip and tc (iproute2)."
            rc=1
        else
            VELM_BENCH_INNER=$work unshare -n bash "$0" "$build" || rc=$?
            if [ "$rc" -eq 3 ]; then
                echo "netem: cannot add the delay on loopback: $(cat "$work/netem.err")"
            elif [ "$rc" -ne 0 ]; then
                exit "$rc"
            fi
        fi
        if [ "$rc" -eq 0 ]; then
            delayed_title="netem delay ${delay_ms} ms each way on loopback ($(round_trip) ms round trip)"
            return
        fi
        if [ "$how" = netem ]; then
            echo "DELAY=netem: the set with an added round trip is skipped."
            return
        fi
        echo "Using the delaying relay (bench/delay_relay.py) instead."
    fi
    run_set delayed "$delay_runs" relay
    delayed_title="relay holding each chunk ${delay_ms} ms each way ($(round_trip) ms round trip)"
    if [ -n "$rate_mbit" ]; then delayed_title+=", $rate_mbit Mbit/s each way"; fi
}

generate
run_set loopback "$runs"
delayed_title=
run_delayed

echo
if [ -n "$folder" ]; then
    echo "files: $(find "$pub" -type f | wc -l) of $folder, $(du -sm "$pub" | cut -f1) MB"
else
    echo "files: 1 x $big_mb MB + $files x $file_kb KiB"
fi
report loopback "loopback"
if [ -n "$delayed_title" ]; then report delayed "$delayed_title"; fi
# The updater's CPU per MiB of compressed answers next to the floor of reading the same answers:
# inflating and Base64-decoding them in bench_serverconn, run here on the published files.
floors=$build/bench/bench_serverconn
floor_report() {
    local mib config name label floor_json=$work/floors.json
    [ "$mode" = set ] || return 0
    [[ " ${configs[*]%% *} " =~ " w1 "|" wd " ]] || return 0
    if [ ! -x "$floors" ]; then
        echo
        echo "(no $floors: configure with -DVELM_BENCH=ON for the floor of compressed answers)"
        return 0
    fi
    VELM_BENCH_PUBLISHED=$pub "$floors" --benchmark_filter='BM_Part.*/2$' \
        --benchmark_format=json >"$floor_json" 2>/dev/null
    mib=$(find "$pub" -type f -printf '%s\n' | awk '{ s += $1 } END { print s / 1048576 }')
    # One line per updater setting: its name, whether its answers are compressed, its label and
    # its median CPU.
    for config in "${configs[@]}"; do
        read -r name label <<<"$config"
        printf '%s\t%s\t%s\n' "$(awk '{print $(NF-1)}' <<<"$label")" \
            "$(awk '{NF -= 2; print}' <<<"$label")" "$(col loopback "$name" 3)"
    done >"$work/floor-configs.txt"
    echo
    echo "CPU per MiB of file content ($mib MiB), loopback, medians:"
    python3 - "$floor_json" "$mib" "$work/floor-configs.txt" <<'PY'
import json, sys
floor = {b["name"]: 1000 * 1048576 / b["bytes_per_second"]
         for b in json.load(open(sys.argv[1]))["benchmarks"]}
mib = float(sys.argv[2])
for name, text in (("BM_PartFloorZlib/2", "floor: zlib inflate + OpenSSL Base64 decode"),
                   ("BM_PartFloorLibdeflate/2", "floor: libdeflate inflate + OpenSSL Base64 decode"),
                   ("BM_PartClientExpansion/2", "the updater's own expansion + the same decode")):
    print("  %-52s %6.2f ms" % (text, floor[name]))
for line in open(sys.argv[3]):
    compressed, label, cpu = line.rstrip("\n").split("\t")
    own = 1000 * float(cpu) / mib
    ratios = (" = %.2fx the zlib floor, %.2fx the libdeflate floor"
              % (own / floor["BM_PartFloorZlib/2"], own / floor["BM_PartFloorLibdeflate/2"])
              if compressed == "TRUE" else "")
    print("  %-52s %6.2f ms%s" % (label, own, ratios))
PY
}
floor_report
if [ "$mode" = rss ]; then
    echo
    worst=0
    for config in "${configs[@]}"; do
        read -r name _ <<<"$config"
        kb=$(col loopback "$name" 2)
        if [ "$kb" -gt "$worst" ]; then worst=$kb; fi
    done
    if [ "$worst" -lt $((64 * 1024)) ]; then
        echo "updater peak RSS with a $big_mb MB file: $worst KiB at most (goal below 64 MB: met)"
    else
        echo "updater peak RSS with a $big_mb MB file: $worst KiB at most (goal below 64 MB: NOT met)"
    fi
fi
