#!/usr/bin/env bash
# The share update next to rsync on the same generated tree, in the same run:
#   - IsUpdateNeeded on two identical trees vs. `rsync -a --delete --dry-run`;
#   - UpdateResources into an empty client folder vs. `rsync -a --delete` into an empty folder.
# Each is run RUNS times, alternating, and the medians of the whole processes' wall times are
# compared (page cache warm for both).
#
#   bench/share_update.sh [build folder]      (default: build)
#   FILES=10000 SIZE_KB=100 RUNS=5 WORK=/tmp bench/share_update.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bench=$build/bench/bench_share_update
files=${FILES:-10000}
size_kb=${SIZE_KB:-100}
runs=${RUNS:-5}
work=$(mktemp -d "${WORK:-/tmp}/velm-share-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build)" >&2; exit 1; }
command -v rsync >/dev/null || { echo "rsync is missing (scripts/install-deps.sh bench)" >&2; exit 1; }

echo "Generating $files files of $size_kb KiB in nested folders under $work ..."
python3 - "$work/share" "$files" "$size_kb" <<'PY'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) * 1024
block = os.urandom(1 << 20)
os.makedirs(root)
open(os.path.join(root, "corvo.so"), "wb").write(b"marker")
for i in range(count):
    folder = os.path.join(root, "d%02d" % (i % 10), "Папка %02d" % (i // 10 % 10))
    os.makedirs(folder, exist_ok=True)
    offset = (i * 7919) % (len(block) - size) if size < len(block) else 0
    data = (block * (size // len(block) + 1))[offset:offset + size]
    with open(os.path.join(folder, "file %05d.bin" % i), "wb") as f:
        f.write(data)
PY
# The updater's settings, log and locks, kept between runs like a real user's.
export VELM_BENCH_STATE=$work/state
mkdir -p "$VELM_BENCH_STATE"
# The identical client tree, times included.
cp -a "$work/share" "$work/same"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
seconds() {
    local s e
    s=$(date +%s.%N)
    "$@" >/dev/null
    e=$(date +%s.%N)
    awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f\n", e - s }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

check_ours=(); check_rsync=(); update_ours=(); update_rsync=()
for ((r = 1; r <= runs; r++)); do
    check_ours+=("$(seconds "$bench" check "$work/share" "$work/same")")
    check_rsync+=("$(seconds rsync -a --delete --dry-run "$work/share/" "$work/same/")")
    rm -rf "$work/empty" && mkdir "$work/empty"
    update_ours+=("$(seconds "$bench" update "$work/share" "$work/empty")")
    rm -rf "$work/empty" && mkdir "$work/empty"
    update_rsync+=("$(seconds rsync -a --delete "$work/share/" "$work/empty/")")
done
co=$(printf '%s\n' "${check_ours[@]}" | median)
cr=$(printf '%s\n' "${check_rsync[@]}" | median)
uo=$(printf '%s\n' "${update_ours[@]}" | median)
ur=$(printf '%s\n' "${update_rsync[@]}" | median)
printf '%-40s %8s s   rsync %8s s   ratio %s\n' \
    "IsUpdateNeeded, identical trees" "$co" "$cr" "$(ratio "$co" "$cr")" \
    "UpdateResources, empty client folder" "$uo" "$ur" "$(ratio "$uo" "$ur")"
