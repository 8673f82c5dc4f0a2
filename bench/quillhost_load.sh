#!/usr/bin/env bash
# The load test of quillhost at full length: 64 clients, a new connection per request, plain
# HTTP and TLS, for a minute (the test suite runs the same for 10 s). Fails on any failed request
# or on descriptors left open afterwards.
#
#   bench/quillhost_load.sh [build folder] [seconds]      (defaults: build, 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
VELM_QH_LOAD_SECONDS=${2:-60} "$build/tests/quillhost/service/velm_quillhost_tests" \
    --gtest_filter='QuillhostTest.LoadWithoutFailuresOrLeaks'
