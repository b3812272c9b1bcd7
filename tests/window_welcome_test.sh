#!/usr/bin/env bash
# The app's own window under Xvfb: with a fresh home the welcome dialog opens, and
# Escape on it records "welcomed": true in that home's settings file. Proves the
# page runs in the app's web view and reaches the commands through its bridge.
#
#   tests/window_welcome_test.sh <dravelle executable> <stand-ins folder>
set -euo pipefail

APP=${1:?usage: window_welcome_test.sh <dravelle executable> <stand-ins folder>}
STANDINS=${2:?usage: window_welcome_test.sh <dravelle executable> <stand-ins folder>}

source "$(dirname "$0")/window_common.sh"

mkdir -p "$home"
settings="$home/Library/Application Support/Dravelle/settings.json"

start_app

# The window "Dravelle" shows up.
wait_for_window 150 0.2
echo "window $win is up"
[[ -f "$settings" ]] && fail "settings were written before anyone answered the welcome"

# Escape goes to the focused window; the page may still be loading, so press it
# until the welcome is recorded (a later Escape only closes the next dialog).
for _ in $(seq 1 100); do
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  xdotool key --clearmodifiers Escape 2>/dev/null || true
  if [[ -f "$settings" ]] && grep -Eq '"welcomed": true' "$settings"; then
    echo "PASS: Escape on the welcome dialog recorded \"welcomed\": true"
    grep -Eq '"perms_seen": false' "$settings" || fail "Escape on the permissions dialog must record nothing"
    exit 0
  fi
  kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
  sleep 0.3
done
fail "\"welcomed\": true never appeared in $settings"
