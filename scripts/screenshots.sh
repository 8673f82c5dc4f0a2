#!/bin/sh
# Renders each window of the updater to PNG files on a private Xvfb display.
#   scripts/screenshots.sh [BUILD_DIR [OUTPUT_DIR]]   (defaults: build, docs/screenshots)
# Run it again whenever a window changes, and look at every picture: all Cyrillic text must show.
# Needs xvfb-run and ImageMagick's import (scripts/packages.txt).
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
XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run \
    xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96 -nolisten tcp" "$program" "$out"
