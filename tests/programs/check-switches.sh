#!/usr/bin/env bash
# Every program of the tool set answers --help and --version with exit status 0 and starts
# nothing while doing so, and refuses an argument it does not know with exit status 2 and a
# message on standard error. The updater keeps its own switch syntax: it answers the two
# switches when they stand alone and passes anything else on to the client it restarts.
#
#   check-switches.sh VERSION NAME=PROGRAM[:own-switches]...
#
# NAME is the name the program gives itself (in --version, and in the "usage:" of --help).
set -uo pipefail
version=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A program that wrongly starts its service is stopped after 20 seconds instead of hanging the
# test; a fresh home shows whether it wrote files there (quillhost's CA, a settings store, a
# log; an empty log folder made when a program loads does not count).
run() {
    local home=$work/home
    rm -rf "$home"
    mkdir -p "$home/run"
    chmod 700 "$home/run"
    status=0
    env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home/run" LANG=C.UTF-8 \
        timeout 20 "$@" </dev/null >"$work/out" 2>"$work/err" || status=$?
    made=$(cd "$home" && find . -type f | head -3)
}

for row in "$@"; do
    name=${row%%=*}
    program=${row#*=}
    own=""
    if [[ "$program" == *:own-switches ]]; then
        program=${program%:own-switches}
        own=1
    fi

    run "$program" --version
    [ "$status" -eq 0 ] || fail "$name --version: exit status $status"
    [ "$(cat "$work/out")" = "$name $version" ] || fail "$name --version said: $(cat "$work/out")"
    [ -z "$made" ] || fail "$name --version made files: $made"

    run "$program" --help
    [ "$status" -eq 0 ] || fail "$name --help: exit status $status"
    grep -q "usage: $name" "$work/out" || fail "$name --help: no \"usage: $name\" in: $(head -3 "$work/out")"
    [ -s "$work/err" ] && fail "$name --help wrote to standard error: $(head -3 "$work/err")"
    [ -z "$made" ] || fail "$name --help made files: $made"

    if [ -z "$own" ]; then
        run "$program" --no-such-switch
        [ "$status" -eq 2 ] || fail "$name --no-such-switch: exit status $status, not 2"
        [ -s "$work/err" ] || fail "$name --no-such-switch: nothing on standard error"
        [ -z "$made" ] || fail "$name --no-such-switch made files: $made"
    fi
    if [ -n "$own" ]; then
        echo "$name: --help, --version (its own switch syntax otherwise)"
    else
        echo "$name: --help, --version, unknown argument refused"
    fi
done
[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
