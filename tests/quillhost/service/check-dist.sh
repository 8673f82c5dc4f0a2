#!/bin/sh
# Checks the systemd user unit and the autostart entry of quillhost with the tools that read
# them: systemd-analyze verify (as the user manager would load the unit) and
# desktop-file-validate. Exit 77 (skipped) when a tool is missing.
set -eu
dist="$1/quillhost/service/dist"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
skipped=""

if command -v systemd-analyze >/dev/null 2>&1; then
    # The unit names the installed program; verify checks that it exists and is executable,
    # so a stand-in of that name takes its place here.
    printf '#!/bin/sh\nexit 0\n' > "$work/quillhost"
    chmod 755 "$work/quillhost"
    sed "s#/usr/bin/quillhost#$work/quillhost#" "$dist/quillhost.service" > "$work/quillhost.service"
    grep -q "ExecStart=$work/quillhost\$" "$work/quillhost.service"
    mkdir -m 700 "$work/run"
    # Any warning (an unknown or misspelt setting, a bad path) fails the check, not only errors.
    out=$(cd "$work" && XDG_RUNTIME_DIR="$work/run" HOME="$work" \
        systemd-analyze verify --user --man=no ./quillhost.service 2>&1) || {
        echo "$out"; echo "systemd-analyze verify failed"; exit 1; }
    if [ -n "$out" ]; then
        echo "$out"; echo "systemd-analyze verify warned"; exit 1
    fi
    # The settings the service depends on.
    for line in 'Restart=on-failure' 'NoNewPrivileges=yes' 'PrivateTmp=yes' \
        'ProtectSystem=strict' 'After=graphical-session.target' \
        'RuntimeDirectoryMode=0700' 'WantedBy=default.target graphical-session.target'; do
        grep -qx "$line" "$dist/quillhost.service" || { echo "missing: $line"; exit 1; }
    done
    echo "quillhost.service: verified"
else
    skipped="$skipped systemd-analyze"
fi

if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$dist/quillhost-tray.desktop"
    echo "quillhost-tray.desktop: valid"
else
    skipped="$skipped desktop-file-validate"
fi

if [ -n "$skipped" ]; then
    echo "skipped, not installed:$skipped"
    exit 77
fi
