#!/usr/bin/env bash
# The app's own window under Xvfb with the dark theme saved: from the moment the
# window shows, its content area is dark in every captured frame; a light
# flash before the page applies the theme fails the test.
#
#   tests/window_theme_test.sh <dravelle executable> <stand-ins folder>
set -euo pipefail

APP=${1:?usage: window_theme_test.sh <dravelle executable> <stand-ins folder>}
STANDINS=${2:?usage: window_theme_test.sh <dravelle executable> <stand-ins folder>}

source "$(dirname "$0")/window_common.sh"

# Welcomed and permissions seen: no dialog covers the page.
save_settings '{"theme":"dark","welcomed":true,"perms_seen":true}'

start_app

wait_for_window 500 0.02

# Sample the page's own background until the page has settled.
frames=0
for _ in $(seq 1 40); do
  px=$(page_corner)
  [[ -n "$px" ]] || continue
  frames=$((frames + 1))
  r=$((16#${px:0:2})); g=$((16#${px:2:2})); b=$((16#${px:4:2}))
  ((r + g + b < 3 * 0x60)) || fail "frame $frames is light (#$px) although the dark theme is saved"
  sleep 0.05
done
((frames >= 10)) || fail "only $frames frames could be captured"
echo "PASS: $frames frames, all dark"
