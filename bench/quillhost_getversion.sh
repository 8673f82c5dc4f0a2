#!/usr/bin/env bash
# GetVersion requests per second of quillhost next to nginx serving the same JSON answer from a
# static file, both on loopback in the same run, measured with wrk. Every request is a new
# connection ("Connection: close"), as browsers meet the service, which never keeps a connection
# open; nginx is told the same (keepalive_timeout 0).
#
#   bench/quillhost_getversion.sh [build folder]          (default: build)
#   SECONDS_PER_RUN=10 CONNECTIONS=64 THREADS=2 RUNS=3 bench/quillhost_getversion.sh
#   BEFORE=/path/to/other/build bench/quillhost_getversion.sh
#                              (that build's quillhost runs beside, and takes its turn in every
#                               run: the two are measured alternately in the same conditions)
#   NGINX_DEFERRED=1 bench/quillhost_getversion.sh
#                              (nginx accepts a connection only once its request is in, as
#                               quillhost does: "listen ... deferred")
#   PERF=1 bench/quillhost_getversion.sh
#                              (after the runs, records quillhost -- and the other build's -- with
#                               perf during one more wrk run each of PERF_SECONDS, default 3, and
#                               prints the top functions)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
duration=${SECONDS_PER_RUN:-10}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
runs=${RUNS:-3}
work=$(mktemp -d /tmp/velm-qh-bench-XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A quillhost on free ports with a home of its own (its log goes there); prints its port.
serve() {
    local program=$1/quillhost/quillhost name=$2
    mkdir -p "$work/$name/run"
    HOME=$work/$name USERPROFILE=$work/$name XDG_CONFIG_HOME=$work/$name/config \
        XDG_RUNTIME_DIR=$work/$name/run VELM_QUILLHOST_HTTP_PORT=0 VELM_QUILLHOST_HTTPS_PORT=0 \
        VELM_QUILLHOST_PORTS_FILE=$work/$name/ports "$program" >/dev/null 2>&1 &
    echo $! > "$work/$name/pid"
    for _ in $(seq 100); do [ -s "$work/$name/ports" ] && break; sleep 0.05; done
    sed -n 's/^http=//p' "$work/$name/ports"
}
qport=$(serve "$build" home)
pids+=($(cat "$work/home/pid"))
answer=$(curl -s "http://127.0.0.1:$qport/?act=GetVersion")
if [ -n "${BEFORE:-}" ]; then
    bport=$(serve "$(cd "$BEFORE" && pwd)" before)
    pids+=($(cat "$work/before/pid"))
    [ "$(curl -s "http://127.0.0.1:$bport/?act=GetVersion")" = "$answer" ]
fi

# nginx with the same answer as a static file.
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/www"
printf '%s' "$answer" > "$work/nginx/www/version.json"
# The workers may run as another user.
chmod 755 "$work" "$work/nginx" "$work/nginx/www"
chmod 644 "$work/nginx/www/version.json"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 0;
    client_body_temp_path $work/nginx;
    server {
        listen 127.0.0.1:$nport${NGINX_DEFERRED:+ deferred};
        root $work/nginx/www;
        location / { default_type "application/json; charset=\"utf-8\""; add_header Cache-Control no-cache; }
    }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nport/version.json" >/dev/null && break; sleep 0.05; done
[ "$(curl -s "http://127.0.0.1:$nport/version.json")" = "$answer" ]

rps() {
    wrk -t"$threads" -c"$connections" -d"${duration}s" -H "Connection: close" "$1" |
        awk '/Requests\/sec/ {print $2} /Non-2xx|Socket errors/ {print "ERRORS: " $0 > "/dev/stderr"}'
}
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
echo "answer: $answer"
echo "wrk: $threads threads, $connections connections, ${duration}s per run, $runs runs, Connection: close"
if [ -n "${BEFORE:-}" ]; then
    printf '%-6s %14s %14s %14s %8s %8s\n' run quillhost before nginx ratio before
else
    printf '%-6s %14s %14s %8s\n' run quillhost nginx ratio
fi
for run in $(seq "$runs"); do
    q=$(rps "http://127.0.0.1:$qport/?act=GetVersion")
    if [ -n "${BEFORE:-}" ]; then
        b=$(rps "http://127.0.0.1:$bport/?act=GetVersion")
        n=$(rps "http://127.0.0.1:$nport/version.json")
        printf '%-6s %14s %14s %14s %8s %8s\n' "$run" "$q" "$b" "$n" "$(ratio "$q" "$n")" \
            "$(ratio "$b" "$n")"
    else
        n=$(rps "http://127.0.0.1:$nport/version.json")
        printf '%-6s %14s %14s %8s\n' "$run" "$q" "$n" "$(ratio "$q" "$n")"
    fi
done
# Every request wrote its log line.
lines=$(cat "$work"/home/.velm/quillhost/logs/*.log | grep -c '>> GetVersion' || true)
echo "log lines of GetVersion: $lines"

if [ -n "${PERF:-}" ]; then
    for name in home ${BEFORE:+before}; do
        port=$qport
        [ "$name" = home ] || port=$bport
        perf record --call-graph dwarf,16384 -o "$work/$name.perf" -p "$(cat "$work/$name/pid")" \
            -- sleep 600 >/dev/null 2>&1 &
        perfpid=$!
        sleep 1
        duration=${PERF_SECONDS:-3} rps "http://127.0.0.1:$port/?act=GetVersion" >/dev/null
        kill -INT "$perfpid" 2>/dev/null || true
        wait "$perfpid" || true
        echo "--- perf of ${name/home/this build}: by library"
        perf report -i "$work/$name.perf" --no-children --sort dso --stdio -g none 2>/dev/null |
            grep -v '^#' | grep -v '^$' | head -8
        echo "--- perf of ${name/home/this build}: by function (self)"
        perf report -i "$work/$name.perf" --no-children --sort sym --stdio -g none \
            --percent-limit 1 2>/dev/null | grep -v '^#' | grep -v '^$' | head -25
        echo "--- perf of ${name/home/this build}: the service's own functions (with callees)"
        perf report -i "$work/$name.perf" --children --sort sym --stdio -g none \
            --percent-limit 2 2>/dev/null | grep -v '^#' | grep -v '^$' | grep '\[\.\]' |
            head -40
    done
fi
