#!/usr/bin/env bash
# The run command: builds the tool set and shows what runs so far: the version records of the
# built programs and a smoke run of the common utilities.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

util=build/tools/velmutil/velmutil
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== Version records of the built programs"
"$util" version "$util" build/bench/bench_crc32 /bin/sh

echo "== Checksums"
printf 'hello, world\n' >"$work/hello.txt"
"$util" crc32 "$work/hello.txt"

echo "== Path normalisation"
"$util" normalize 'Client\Bin//Pavane' '\\server\share\' 'C:\'

echo "== Wire date-time texts"
"$util" datetime 2024-03-05T14:07:09.250 2024-03-05 12:00:00.000

echo "== XML"
printf '<?xml version="1.0"?><CLIENTUPDATE action="get_resource_description"/>' >"$work/req.xml"
"$util" xml-root "$work/req.xml"
printf 'not xml' >"$work/bad.xml"
"$util" xml-root "$work/bad.xml" || true

echo "== Application server session (reference server on an ephemeral port)"
server=build/tools/appserver/appserver
exec_=build/tools/nserverexec/nserverexec
"$server" --port 0 --port-file "$work/port" --log "$work/server.log" --user demo=secret \
    >"$work/server.out" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/"
"$exec_" --url "$url" '<TEST action="echo" ID="1"/>'
"$exec_" --url "$url" --user demo --password secret '<TEST action="job" steps="2" then="ok"/>'
"$exec_" --url "$url" '<TEST action="error" code="12" message="Ошибка на сервере"/>' || true
kill "$server_pid"
echo "-- server log"
cat "$work/server.log"
