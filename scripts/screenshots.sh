#!/bin/sh
# Renders each window of the updater to PNG files on a private Xvfb display.
#   scripts/screenshots.sh [BUILD_DIR [OUTPUT_DIR]]   (defaults: build, docs/screenshots)
# Run it again whenever a window changes, and look at every picture: all Cyrillic text must show.
# Needs xvfb-run and ImageMagick's import (scripts/packages.txt); with openbox the windows get
# their title bars (caption and icon), as on a desktop.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=${2:-$root/docs/screenshots}
program=$build/tools/screenshots/screenshots
if [ ! -x "$program" ]; then
    echo "screenshots: build the target first: cmake --build $build --target screenshots" >&2
    exit 1
fi
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/run"
# A private settings store and boot log; the windows' texts do not depend on the locale.
cat > "$work/session.sh" <<'END'
#!/bin/sh
# Inside the X server: a window manager when there is one, then the windows.
if command -v openbox >/dev/null 2>&1; then
    openbox --sm-disable >/dev/null 2>&1 &
    manager=$!
    sleep 1
fi
status=0
"$@" || status=$?
if [ -n "${manager:-}" ]; then kill "$manager"; fi
exit $status
END
chmod +x "$work/session.sh"
XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run \
    xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96 -nolisten tcp" "$work/session.sh" "$program" "$out"
