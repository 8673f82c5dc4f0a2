#!/usr/bin/env bash
# GetVersion requests per second of quillhost next to nginx serving the same JSON answer from a
# static file, both on loopback in the same run, measured with wrk. Every request is a new
# connection ("Connection: close"), as browsers meet the service, which never keeps a connection
# open; nginx is told the same (keepalive_timeout 0).
#
#   bench/quillhost_getversion.sh [build folder]          (default: build)
#   SECONDS_PER_RUN=10 CONNECTIONS=64 THREADS=2 RUNS=3 bench/quillhost_getversion.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
quillhost=$build/quillhost/quillhost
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

# quillhost on free ports with a home of its own (its log goes there).
mkdir -p "$work/home/run"
HOME=$work/home USERPROFILE=$work/home XDG_CONFIG_HOME=$work/home/config \
    XDG_RUNTIME_DIR=$work/home/run VELM_QUILLHOST_HTTP_PORT=0 VELM_QUILLHOST_HTTPS_PORT=0 \
    VELM_QUILLHOST_PORTS_FILE=$work/ports "$quillhost" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.05; done
qport=$(sed -n 's/^http=//p' "$work/ports")
answer=$(curl -s "http://127.0.0.1:$qport/?act=GetVersion")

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
        listen 127.0.0.1:$nport;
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
echo "answer: $answer"
echo "wrk: $threads threads, $connections connections, ${duration}s per run, $runs runs, Connection: close"
printf '%-6s %14s %14s %8s\n' run quillhost nginx ratio
for run in $(seq "$runs"); do
    q=$(rps "http://127.0.0.1:$qport/?act=GetVersion")
    n=$(rps "http://127.0.0.1:$nport/version.json")
    printf '%-6s %14s %14s %8s\n' "$run" "$q" "$n" "$(python3 -c "print(f'{$q/$n:.2f}')")"
done
