#!/usr/bin/env bash
# The app's own window under Xvfb: with a fresh home the welcome dialog opens, and
# Escape on it records "welcomed": true in that home's settings file. Proves the
# page runs in the app's web view and reaches the commands through its bridge.
#
#   tests/window_welcome_test.sh <dravelle executable> <stand-ins folder>
set -euo pipefail

APP=${1:?usage: window_welcome_test.sh <dravelle executable> <stand-ins folder>}
STANDINS=${2:?usage: window_welcome_test.sh <dravelle executable> <stand-ins folder>}

if [[ -z "${DRAVELLE_IN_XVFB:-}" ]]; then
  exec env DRAVELLE_IN_XVFB=1 xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" "$0" "$@"
fi

tmp=$(mktemp -d)
app_pid=""
cleanup() {
  if [[ -n "$app_pid" ]] && kill -0 "$app_pid" 2>/dev/null; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

home="$tmp/home"
mkdir -p "$home"
settings="$home/Library/Application Support/Dravelle/settings.json"

HOME="$home" PATH="$STANDINS:$PATH" DRAVELLE_TOOLS_DIR="$STANDINS" "$APP" >"$tmp/app.log" 2>&1 &
app_pid=$!

fail() {
  echo "FAIL: $*"
  echo "--- app output ---"
  cat "$tmp/app.log"
  exit 1
}

# The window "Dravelle" shows up.
win=""
for _ in $(seq 1 150); do
  kill -0 "$app_pid" 2>/dev/null || fail "the app ended before its window showed"
  win=$(xdotool search --onlyvisible --name '^Dravelle$' 2>/dev/null | head -n1 || true)
  [[ -n "$win" ]] && break
  sleep 0.2
done
[[ -n "$win" ]] || fail "no visible window named Dravelle"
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
