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
