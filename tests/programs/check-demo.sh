#!/usr/bin/env bash
# Runs scripts/demo.sh on the programs of a finished build, in a clean environment (nothing of
# the caller's environment but a plain PATH, a fresh home), and fails when it fails or when any
# line it prints reports a difference, a failure or an error; then checks that it showed what it
# promises: an identical client folder, a second run that copies nothing, HTTPS verified against
# the user's CA, and a signature that openssl verifies.
#
#   check-demo.sh SOURCE-DIR BUILD-DIR PROJECT-VERSION
set -uo pipefail
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
version=$3
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
out=$home/demo.out

status=0
env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" LANG=C.UTF-8 TMPDIR="$home" \
    VELM_DEMO_BUILD="$build" "$source/scripts/demo.sh" >"$out" 2>&1 </dev/null || status=$?
cat "$out"
echo "----"
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}
[ "$status" -eq 0 ] || fail "the demo ended with status $status"
# The one error the demo provokes on purpose, a site nobody allowed, stands in quillhost's log as
# an ERROR entry followed by its reason; every other such line is a fault.
if bad=$(awk '
    / ERROR$/ { held = NR ": " $0; next }
    held != "" && /^Refused: Origin "https:\/\/unknown\.example"$/ { held = ""; next }
    held != "" { print held; held = "" }
    /DIFFERENT|FAIL|[Ee]rror|ERROR|[Ff]ailed|No such file|not found/ { print NR ": " $0 }
    END { if (held != "") print held }' "$out") && [ -n "$bad" ]; then
    fail "lines of the demo report a problem:"
    echo "$bad"
fi
expect() {
    grep -qE "$1" "$out" || fail "the demo did not show: $2"
}
expect '^identical \([0-9]+ files\)$' "an identical client folder"
expect '^-- get_file requests in this run: 0$' "a second run that copies nothing"
expect "^   \\{\"result\": \"$version\"\\}\$" "GetVersion over HTTPS verified against the user's CA"
expect '^CMS Verification successful$' "the signature verified by openssl"
expect '^HTTP 403: ' "the refusal of a site nobody allowed"
[ "$(grep -c '^exit status: 0$' "$out")" -eq 3 ] || fail "not every run ended with status 0"
[ "$failed" -eq 0 ] && echo "demo: every line true"
exit "$failed"
