#!/usr/bin/env bash
# Builds the Debian packages from a finished build tree and checks them as an administrator
# would meet them:
#   - contents: the files each package must hold, no private key, no test stand-in outside the
#     test package, every program with the project's version record, a manual page for each
#     (section 1 only for commands on the PATH, whose names carry the tool set's prefix);
#   - the systemd user unit and the autostart entry start the installed program, and
#     systemd-analyze verify accepts the unit (where systemd-analyze is installed);
#   - `cmake --install --prefix` into another folder gives a tree whose unit and autostart entry
#     start that tree's program;
#   - the programs answer --help and --version; every manual page renders without a warning;
#   - the dependencies come from dpkg-shlibdeps and are satisfiable on this machine;
#   - lintian finds no error and no warning (findings are printed; accepted ones are
#     overridden in the packages and explained in docs/packaging.md);
#   - dpkg installs them into a temporary root, the installed programs run from their installed
#     paths, and dpkg -r / --purge leave nothing behind.
#
#   check-packages.sh BUILD-DIR PROJECT-VERSION
#
# Exit 77 (skipped) when the packaging tools are missing or the build is a sanitizer build.
set -euo pipefail

build=$(cd "$1" && pwd)
version=$2

skip() {
    echo "skipped: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

for tool in cpack dpkg dpkg-deb dpkg-shlibdeps lintian man gzip curl; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/packages.txt)"
done
[ -f "$build/CPackConfig.cmake" ] || fail "no CPackConfig.cmake in $build"
if grep -q '^VELM_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
    skip "packages are made from release builds, this is a sanitizer build"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- what each package must hold -----------------------------------------------------------------
# The programs, each answering --help and --version, by the path a user calls it with; a command
# on the PATH has its manual page in section 1, a program kept off it in section 8.
declare -A tools=(
    [velm-updater]="/usr/lib/velm/client/updater"
    [velm-quillhost]="/usr/bin/quillhost /usr/bin/quillhost-trust /usr/bin/quillhost-launch"
    [velm-tools]="/usr/bin/velm-certstore /usr/bin/velm-nserverexec /usr/bin/velmutil"
    [velm-test-servers]="/usr/lib/velm/test/appserver /usr/lib/velm/test/tsaserver /usr/lib/velm/test/crlserver"
)
declare -A extra_files=(
    [velm-updater]=""
    [velm-quillhost]="/usr/lib/velm/quillhost/QarnCryptoApiAdapter32.so /usr/lib/velm/quillhost/quillhost /usr/lib/systemd/user/quillhost.service /etc/xdg/autostart/quillhost-tray.desktop /usr/share/applications/velm-quillhost.desktop /usr/share/icons/hicolor/scalable/apps/velm-quillhost.svg"
    [velm-tools]=""
    [velm-test-servers]=""
)
# The stand-ins for outside systems; only velm-test-servers may carry them.
standins="appserver tsaserver crlserver"
packages="${!tools[*]}"

# --- build ---------------------------------------------------------------------------------------
echo "== cpack"
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
declare -A deb
for package in $packages; do
    deb[$package]="$work/out/${package}_${version}_${arch}.deb"
    [ -f "${deb[$package]}" ] || { ls "$work/out"; fail "no package file for $package"; }
done
made=$(find "$work/out" -maxdepth 1 -name '*.deb' | wc -l)
[ "$made" -eq "$(wc -w <<<"$packages")" ] || { ls "$work/out"; fail "unexpected package files"; }

# --- contents ------------------------------------------------------------------------------------
velmutil=""
for package in $packages; do
    echo "== $package"
    file=${deb[$package]}
    [ "$(dpkg-deb -f "$file" Version)" = "$version" ] || fail "$package: version is not $version"
    depends=$(dpkg-deb -f "$file" Depends)
    echo "Depends: $depends"
    # dpkg-shlibdeps ran: the C library comes with a version from its symbols file.
    grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' <<<"$depends" || fail "$package: no libc6 dependency"

    dpkg-deb --contents "$file" | tee "$work/$package.contents" | awk '{print $1, $2, $6, $7, $8}'
    tree="$work/tree/$package"
    mkdir -p "$tree"
    dpkg-deb -x "$file" "$tree"

    # Paths are owned by root and not writable by others.
    if awk '$2 != "root/root" || (substr($1, 1, 1) != "l" && substr($1, 9, 1) == "w")' \
        "$work/$package.contents" | grep -q .; then
        fail "$package: files not owned by root or writable by others"
    fi
    # No private key, by name or by content: the per-user pairs are made at first start.
    if grep -Eiq '(\.key|key\.pem|\.p12|\.pfx)$' <(awk '{print $6}' "$work/$package.contents"); then
        fail "$package: ships a key file"
    fi
    # A key in PEM is its header line followed by the Base64 text (programs that read or write
    # PEM carry the header alone as a constant).
    if grep -rlazP -- '-----BEGIN ([A-Z0-9]+ )?PRIVATE KEY-----\r?\n[A-Za-z0-9+/=\r\n]{40}' \
        "$tree"; then
        fail "$package: ships a private key"
    fi
    # Test stand-ins only in the test package.
    if [ "$package" != velm-test-servers ]; then
        for name in $standins; do
            if find "$tree" -name "$name" | grep -q .; then
                fail "$package: holds the test stand-in $name"
            fi
        done
        [ ! -e "$tree/usr/lib/velm/test" ] || fail "$package: holds /usr/lib/velm/test"
    fi
    for path in ${tools[$package]} ${extra_files[$package]}; do
        [ -e "$tree$path" ] || [ -L "$tree$path" ] || fail "$package: $path is missing"
    done
    for path in ${tools[$package]}; do
        [ -x "$tree$path" ] || fail "$package: $path is not executable"
        section=8
        [[ "$path" != /usr/bin/* ]] || section=1
        page="$tree/usr/share/man/man$section/$(basename "$path").$section.gz"
        [ -f "$page" ] || fail "$package: no manual page for $path in section $section"
    done
    # Section 1 is for the commands on the PATH; those carry the tool set's prefix (or are
    # quillhost's own), since /usr/bin is shared with everything else.
    for page in "$tree"/usr/share/man/man1/*; do
        [ -e "$page" ] || continue
        name=$(basename "$page" .1.gz)
        [ -e "$tree/usr/bin/$name" ] || fail "$package: manual page $name(1) of no command on the PATH"
    done
    for command in "$tree"/usr/bin/*; do
        [ -e "$command" ] || [ -L "$command" ] || continue
        case "$(basename "$command")" in
        velm-* | velmutil | quillhost | quillhost-*) ;;
        *) fail "$package: /usr/bin/$(basename "$command") has a name without the tool set's prefix" ;;
        esac
    done
    [ -f "$tree/usr/share/doc/$package/copyright" ] || fail "$package: no copyright file"
    [ -f "$tree/usr/share/doc/$package/changelog.gz" ] || fail "$package: no changelog"
    if [ "$package" = velm-tools ]; then
        velmutil="$tree/usr/bin/velmutil"
    fi
done

# The unit and the autostart entry start the installed program.
echo "== user unit and autostart entry"
qtree="$work/tree/velm-quillhost"
unit="$qtree/usr/lib/systemd/user/quillhost.service"
grep -qx 'ExecStart=/usr/bin/quillhost' "$unit" || fail "quillhost.service: ExecStart is not /usr/bin/quillhost"
grep -q 'exec /usr/bin/quillhost"$' "$qtree/etc/xdg/autostart/quillhost-tray.desktop" ||
    fail "quillhost-tray.desktop does not start /usr/bin/quillhost"
if command -v systemd-analyze >/dev/null 2>&1; then
    # verify checks that ExecStart's program exists: the unpacked one stands in for it.
    sed "s#^ExecStart=/usr/bin/quillhost\$#ExecStart=$qtree/usr/bin/quillhost#" "$unit" >"$work/quillhost.service"
    mkdir -m 700 "$work/unit-run"
    out=$(cd "$work" && XDG_RUNTIME_DIR="$work/unit-run" HOME="$work" \
        systemd-analyze verify --user --man=no ./quillhost.service 2>&1) || { echo "$out"; fail "systemd-analyze verify"; }
    [ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify warned"; }
    echo "quillhost.service: systemd-analyze verify passed"
else
    echo "systemd-analyze is not installed: the unit is not verified"
fi

# An installation into another prefix: its unit and autostart entry start its own program.
echo "== cmake --install --prefix"
prefix="$work/opt/velm"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
grep -qx "ExecStart=$prefix/bin/quillhost" "$prefix/lib/systemd/user/quillhost.service" ||
    fail "the unit under $prefix does not start $prefix/bin/quillhost"
grep -q "exec $prefix/bin/quillhost\"\$" "$prefix/etc/xdg/autostart/quillhost-tray.desktop" ||
    fail "the autostart entry under $prefix does not start $prefix/bin/quillhost"
[ "$("$prefix/bin/quillhost" --version)" = "quillhost $version" ] || fail "$prefix/bin/quillhost does not run"
echo "installed into $prefix: unit and autostart entry start $prefix/bin/quillhost"

# Every ELF program and library of every package carries the project version as its record, read
# by the packaged velmutil.
echo "== version records"
while IFS= read -r -d '' file; do
    if [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]; then
        case "$file" in
        *.so) continue ;; # libraries carry no version record
        esac
        record=$("$velmutil" version "$file" | cut -f2)
        echo "$record  ${file#"$work"/tree/}"
        [ "$record" = "$version" ] || fail "$file: version record $record, not $version"
    fi
done < <(find "$work/tree" -type f -print0)

# --help and --version of the tools; the manual pages render without a warning.
echo "== switches and manual pages"
for package in $packages; do
    tree="$work/tree/$package"
    for path in ${tools[$package]}; do
        name=$(basename "$path")
        [ "$("$tree$path" --version)" = "$name $version" ] || fail "$name --version"
        "$tree$path" --help >"$work/help" || fail "$name --help: exit status $?"
        grep -q "usage: $name" "$work/help" || fail "$name --help: no usage"
    done
    for page in "$tree"/usr/share/man/man*/*; do
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$page: $warnings"
    done
done

# Every dependency is satisfiable here (so dpkg -i into this machine would succeed).
echo "== dependencies"
satisfied() {
    local name=$1 relation=$2 wanted=$3 installed
    installed=$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null) || return 1
    [[ "$installed" == "install ok installed "* ]] || return 1
    [ -z "$relation" ] || dpkg --compare-versions "${installed##* }" "$relation" "$wanted"
}
for package in $packages; do
    IFS=',' read -ra clauses <<<"$(dpkg-deb -f "${deb[$package]}" Depends)"
    for clause in "${clauses[@]}"; do
        ok=""
        IFS='|' read -ra alternatives <<<"$clause"
        for alternative in "${alternatives[@]}"; do
            if [[ "$alternative" =~ ^\ *([^ (]+)\ *(\((..?)\ *([^)]+)\))? ]]; then
                name=${BASH_REMATCH[1]%%:*}
                if satisfied "$name" "${BASH_REMATCH[3]}" "${BASH_REMATCH[4]}"; then
                    ok=1
                fi
            fi
        done
        [ -n "$ok" ] || fail "$package: dependency not satisfiable here:$clause"
    done
done

# --- lintian -------------------------------------------------------------------------------------
echo "== lintian"
status=0
lintian --fail-on error,warning --display-info --show-overrides "${deb[@]}" >"$work/lintian.log" 2>&1 ||
    status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$status" -eq 0 ] || fail "lintian reports errors or warnings (exit status $status)"

# --- install, run, remove ------------------------------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
    skip "contents and lintian checked; installing with dpkg needs root"
fi
echo "== dpkg -i into a temporary root"
root="$work/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$root/var/log"
touch "$admin/status" "$admin/available"
# The dependencies live on this machine, not in the temporary root (checked above).
dpkg --root="$root" --force-depends --log=/dev/null -i "${deb[@]}" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
for package in $packages; do
    [ "$(dpkg --root="$root" -s "$package" | sed -n 's/^Status: //p')" = "install ok installed" ] ||
        fail "$package is not installed"
    for path in ${tools[$package]} ${extra_files[$package]}; do
        [ -e "$root$path" ] || fail "installed $package lacks $path"
    done
    for path in ${tools[$package]}; do
        "$root$path" --version >/dev/null || fail "installed $path does not run"
    done
done
# The updater runs where a client's installer puts it: copied into a client folder. Without a
# client INI it ends with status 1 and says so in its boot log.
mkdir -p "$work/client" "$work/home"
cp "$root/usr/lib/velm/client/updater" "$work/client/"
updater_status=0
env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR= "$work/client/updater" \
    </dev/null >"$work/updater.out" 2>&1 || updater_status=$?
[ "$updater_status" -eq 1 ] || { cat "$work/updater.out"; fail "updater: exit status $updater_status"; }
grep -rq 'Velm2Clnt.ini' "$work/home/.local/share/ClientUpdater/ClientLog/" ||
    fail "updater: no boot log naming the missing client INI"

# quillhost from its installed path, as the user unit starts it: headless (no display in the
# environment), through the link on the PATH; here on free ports, which it reports in its ports
# file. It answers GetVersion with its version record and ends on SIGTERM with status 0.
qrun="$work/qrun"
mkdir -m 700 "$qrun"
env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$qrun" \
    VELM_QUILLHOST_HTTP_PORT=0 VELM_QUILLHOST_HTTPS_PORT=0 \
    VELM_QUILLHOST_PORTS_FILE="$work/quillhost.ports" \
    "$root/usr/bin/quillhost" </dev/null >"$work/quillhost.out" 2>&1 &
quillhost=$!
for _ in $(seq 100); do
    [ -s "$work/quillhost.ports" ] || ! kill -0 "$quillhost" 2>/dev/null && break
    sleep 0.1
done
port=$(sed -n 's/^http=//p' "$work/quillhost.ports" 2>/dev/null || true)
[ -n "$port" ] || { kill "$quillhost" 2>/dev/null; cat "$work/quillhost.out"; fail "quillhost did not start"; }
answer=$(curl -sS --max-time 5 "http://127.0.0.1:$port/?act=GetVersion") || answer="(no answer)"
kill -TERM "$quillhost"
quillhost_status=0
wait "$quillhost" || quillhost_status=$?
echo "quillhost GetVersion: $answer"
[ "$answer" = "{\"result\": \"$version\"}" ] || fail "quillhost GetVersion answered $answer"
[ "$quillhost_status" -eq 0 ] || fail "quillhost ended with status $quillhost_status on SIGTERM"

echo "== dpkg -r and --purge"
# The configuration files, as dpkg lists them while the packages are installed.
conffiles=$(cat "$admin"/info/*.conffiles 2>/dev/null || true)
dpkg --root="$root" --log=/dev/null -r $packages >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg -r failed"; }
# After removal only configuration files may stay; after purging nothing but dpkg's own files.
left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o -path ./var/log -prune -o \
    -type f -print -o -type l -print | sed 's#^\.##')
for path in $left; do
    grep -qxF "$path" <<<"$conffiles" || fail "dpkg -r left $path behind"
done
dpkg --root="$root" --log=/dev/null --purge $packages >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
left=$(cd "$root" && find . -mindepth 1 -path ./var -prune -o -print)
[ -z "$left" ] || fail "dpkg --purge left behind: $left"
echo "packages built, checked, installed and removed"
