#!/usr/bin/env bash
# Window test: without a display the app ends with status 101; with one it
# opens its one window "Dravelle" at 1100x760 with the page from the
# compiled-in files, will not shrink below 720x520, and ends with status 0 when
# its window is closed. Runs itself under Xvfb when there is no display.
# Usage: window_test.sh <dravelle executable> <stand-in folder> <work folder>
set -euo pipefail

APP="$1" STANDINS="$2" WORK="$3"

fail() { echo "FAIL: $*" >&2; exit 1; }

# Without any display the shell cannot start: status 101 and the start-up error.
status=0
err="$(env -u DISPLAY -u WAYLAND_DISPLAY "$APP" 2>&1 >/dev/null)" || status=$?
[[ "$status" == 101 ]] || fail "status $status without a display, not 101"
[[ "$err" == "error while running Dravelle"* ]] || fail "start-up error reads: $err"

if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1400x1000x24" "$0" "$@"
fi

rm -rf "$WORK" && mkdir -p "$WORK/home"
export HOME="$WORK/home"
export PATH="$STANDINS:$PATH"
export DRAVELLE_TOOLS_DIR="$STANDINS"
export DRAVELLE_OPEN_LOG="$WORK/open.log"

# Arguments that are no switch (a value appended, a trailing blank) leave the window to open.
"$APP" "--selftest=1" "--selftest " >"$WORK/app.log" 2>&1 &
PID=$!
trap 'kill "$PID" 2>/dev/null || true' EXIT

WIN=""
for _ in $(seq 1 100); do
  WIN="$(xdotool search --onlyvisible --name '^Dravelle$' 2>/dev/null | head -1 || true)"
  [[ -n "$WIN" ]] && break
  kill -0 "$PID" 2>/dev/null || { cat "$WORK/app.log" >&2; fail "the app ended before its window showed"; }
  sleep 0.2
done
[[ -n "$WIN" ]] || fail "no visible window named Dravelle"
[[ "$(xdotool search --onlyvisible --name '^Dravelle$' | wc -l)" == 1 ]] || fail "more than one window"
[[ "$(xdotool getwindowname "$WIN")" == "Dravelle" ]] || fail "title is not Dravelle"

size() { xdotool getwindowgeometry "$WIN" | awk '/Geometry:/ {print $2}'; }
[[ "$(size)" == "1100x760" ]] || fail "size is $(size), not 1100x760"

# The page: wait until the area under the menu bar shows more than a blank fill.
colours=0
for _ in $(seq 1 75); do
  import -window "$WIN" "$WORK/window.png" 2>/dev/null || true
  if [[ -f "$WORK/window.png" ]]; then
    colours="$(convert "$WORK/window.png" -crop 1100x600+0+120 +repage -format %k info: 2>/dev/null || echo 0)"
    (( colours > 30 )) && break
  fi
  sleep 0.2
done
(( colours > 30 )) || fail "the page area stays blank ($colours colours)"
import -window root "$WORK/screen.png"

# Not smaller than 720x520, whatever is asked.
xdotool windowsize "$WIN" 300 200
sleep 1
read -r w h < <(size | tr 'x' ' ')
(( w >= 720 && h >= 520 )) || fail "shrank to ${w}x${h}"
xdotool windowsize "$WIN" 900 600
sleep 1
[[ "$(size)" == "900x600" ]] || fail "cannot be resized to 900x600 (got $(size))"

# Closing the last window ends the process with status 0.
xdotool windowactivate --sync "$WIN" 2>/dev/null || xdotool windowfocus --sync "$WIN"
xdotool key --clearmodifiers ctrl+q
for _ in $(seq 1 50); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$PID" 2>/dev/null; then fail "the app runs on after its window closed"; fi
status=0
wait "$PID" || status=$?
trap - EXIT
[[ "$status" == 0 ]] || fail "exit status $status"
echo "PASS: window 1100x760, page shown ($colours colours), minimum 720x520, closed with status 0"
