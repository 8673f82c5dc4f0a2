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
    # The install rules put the installed program into ExecStart; verify checks that it exists
    # and is executable, so a stand-in takes its place here.
    printf '#!/bin/sh\nexit 0\n' > "$work/quillhost"
    chmod 755 "$work/quillhost"
    sed "s#@VELM_QUILLHOST_PROGRAM@#$work/quillhost#" "$dist/quillhost.service" > "$work/quillhost.service"
    grep -q "ExecStart=$work/quillhost\$" "$work/quillhost.service"
    mkdir -m 700 "$work/run"
    # Any warning (an unknown or misspelt setting, a bad path) fails the check, not only errors.
    out=$(cd "$work" && XDG_RUNTIME_DIR="$work/run" HOME="$work" \
        systemd-analyze verify --user --man=no ./quillhost.service 2>&1) || {
        echo "$out"; echo "systemd-analyze verify failed"; exit 1; }
    if [ -n "$out" ]; then
        echo "$out"; echo "systemd-analyze verify warned"; exit 1
    fi
    # The sandbox, as systemd rates it for a service: below 4.0 ("OK").
    out=$(cd "$work" && XDG_RUNTIME_DIR="$work/run" HOME="$work" \
        systemd-analyze security --user --offline=true --no-pager ./quillhost.service 2>&1) || {
        echo "$out"; echo "systemd-analyze security failed"; exit 1; }
    exposure=$(printf '%s\n' "$out" | sed -n 's/.*Overall exposure level for quillhost.service: \([0-9.]*\).*/\1/p')
    echo "exposure level: ${exposure:-unknown}"
    awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 < 4.0) }' || {
        echo "$out"; echo "exposure level not below 4.0"; exit 1; }
    # The settings the service depends on.
    for line in 'Restart=on-failure' 'NoNewPrivileges=yes' 'PrivateTmp=yes' \
        'ProtectSystem=strict' 'After=graphical-session.target' \
        'RuntimeDirectoryMode=0700' 'WantedBy=default.target graphical-session.target' \
        'RestartPreventExitStatus=3' 'MemoryDenyWriteExecute=yes' 'UMask=0077'; do
        grep -qx "$line" "$dist/quillhost.service" || { echo "missing: $line"; exit 1; }
    done
    echo "quillhost.service: verified"
else
    skipped="$skipped systemd-analyze"
fi

if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$dist/quillhost-tray.desktop"
    desktop-file-validate "$dist/velm-quillhost.desktop"
    # Neither entry is offered where its program is missing; both show the program's icon.
    grep -qx 'TryExec=quillhost' "$dist/quillhost-tray.desktop" || { echo "autostart: no TryExec"; exit 1; }
    grep -qx 'TryExec=quillhost-launch' "$dist/velm-quillhost.desktop" || { echo "menu: no TryExec"; exit 1; }
    for entry in quillhost-tray velm-quillhost; do
        grep -qx 'Icon=velm-quillhost' "$dist/$entry.desktop" || { echo "$entry: no icon"; exit 1; }
    done
    test -f "$1/data/icons/velm-quillhost.svg" || { echo "the icon's SVG is missing"; exit 1; }
    echo "quillhost-tray.desktop, velm-quillhost.desktop: valid"
else
    skipped="$skipped desktop-file-validate"
fi

if [ -n "$skipped" ]; then
    echo "skipped, not installed:$skipped"
    exit 77
fi
