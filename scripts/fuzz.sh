#!/usr/bin/env bash
# Builds the fuzz harnesses with clang and runs one of them.
#
#   scripts/fuzz.sh                     lists the harnesses
#   scripts/fuzz.sh NAME [SECONDS]      runs fuzz_NAME for SECONDS (default 60) on its corpus
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh build fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVELM_FUZZ=ON -DBUILD_TESTING=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -eq 0 ]; then
    ls fuzz/*_fuzzer.cpp | sed 's#fuzz/\(.*\)_fuzzer.cpp#\1#'
    exit 0
fi
name=$1
seconds=${2:-60}
cmake --build build-fuzz --target "fuzz_$name"
mkdir -p "build-fuzz/corpus/$name"
seeds=()
[ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
"build-fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" "build-fuzz/corpus/$name" "${seeds[@]}"
