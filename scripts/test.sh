#!/usr/bin/env bash
# The test command: installs what is missing, builds the project twice (release with warnings
# as errors, and with AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole suite of
# each build through CTest, the format check included.
#
#   scripts/test.sh            everything
#   VELM_SKIP_SANITIZE=1 scripts/test.sh   the release build only (quicker, for development)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh build test

jobs=$(nproc)
run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DVELM_WERROR=ON "$@"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

# The benchmarks are not run here, only built, so that they keep compiling.
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_BENCH=ON
if [ -z "${VELM_SKIP_SANITIZE:-}" ]; then
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DVELM_SANITIZE=ON -DVELM_BENCH=OFF
fi
