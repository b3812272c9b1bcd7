#!/usr/bin/env bash
# The app's own window under Xvfb: while the welcome dialog is open, Shift+Tab
# goes round its buttons and never reaches the page behind it, so Enter works
# the dialog (its pages, then "Get started") and never starts a scan behind it.
#
#   tests/window_keys_test.sh <dravelle executable> <stand-ins folder>
set -euo pipefail

APP=${1:?usage: window_keys_test.sh <dravelle executable> <stand-ins folder>}
STANDINS=${2:?usage: window_keys_test.sh <dravelle executable> <stand-ins folder>}

source "$(dirname "$0")/window_common.sh"

# Not welcomed yet, in the light theme, so the dimmed page behind the welcome shows.
save_settings '{"theme":"light","welcomed":false,"perms_seen":true}'

start_app
wait_for_window 150 0.2
echo "window $win is up"

# Keys pressed before the welcome opens rightly go to the page: wait until the
# page's own background is dimmed by the dialog's overlay.
dimmed=""
for _ in $(seq 1 200); do
  px=$(page_corner)
  if [[ -n "$px" ]]; then
    sum=$((16#${px:0:2} + 16#${px:2:2} + 16#${px:4:2}))
    if ((sum > 3 * 0x50 && sum < 3 * 0xb0)); then dimmed=1; break; fi
  fi
  kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
  sleep 0.05
done
[[ -n "$dimmed" ]] || fail "the welcome dialog never dimmed the page"

# Shift+Tab twice from the focused button, then Enter, until the welcome is
# answered. Inside the dialog that only turns its pages; a key that got out
# would reach "Scan my Mac" and a scan would leave its snapshot behind.
for _ in $(seq 1 100); do
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  xdotool key --clearmodifiers shift+Tab shift+Tab Return 2>/dev/null || true
  [[ -f "$data/last-scan.json" ]] && fail "a scan ran behind the open welcome dialog"
  if [[ -f "$data/settings.json" ]] && grep -Eq '"welcomed": true' "$data/settings.json"; then
    [[ -f "$data/last-scan.json" ]] && fail "a scan ran behind the open welcome dialog"
    echo "PASS: Shift+Tab and Enter stayed inside the welcome dialog"
    exit 0
  fi
  kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
  sleep 0.3
done
fail "the welcome was never answered"
