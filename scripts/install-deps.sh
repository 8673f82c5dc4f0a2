#!/usr/bin/env bash
# Installs the Debian packages of the named sections of scripts/packages.txt that are missing.
#
#   scripts/install-deps.sh build test      the packages of [build] and [test]
#
# Idempotent: does nothing (and asks no registry) when everything is installed. apt shows its
# progress, since a first installation downloads for minutes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || { echo "usage: $0 build|test|bench|demo|fuzz..." >&2; exit 2; }
wanted=()
for purpose in "$@"; do
    grep -qx "\[$purpose\]" "$here/packages.txt" || { echo "$0: no section [$purpose]" >&2; exit 2; }
    mapfile -t -O "${#wanted[@]}" wanted < <(awk -v s="[$purpose]" '
        /^\[/ { inside = ($0 == s); next }
        inside && !/^#/ && NF { print $1 }' "$here/packages.txt")
done
missing=()
for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        [[ " ${missing[*]} " == *" $pkg "* ]] || missing+=("$pkg")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing (${*}): ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
