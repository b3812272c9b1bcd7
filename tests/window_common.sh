# Shared start of the window tests, sourced after APP and STANDINS are set: re-runs
# the calling script under Xvfb, gives it a throwaway home ($home) in a temporary
# folder ($tmp) removed at exit, and offers fail, start_app and wait_for_window.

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
data="$home/Library/Application Support/Dravelle"

fail() {
  echo "FAIL: $*"
  echo "--- app output ---"
  cat "$tmp/app.log"
  exit 1
}

# Starts the app in $home with the stand-ins; its output goes to $tmp/app.log.
start_app() {
  HOME="$home" PATH="$STANDINS:$PATH" DRAVELLE_TOOLS_DIR="$STANDINS" "$APP" >"$tmp/app.log" 2>&1 &
  app_pid=$!
}

# wait_for_window <tries> <pause>: sets $win to the visible window "Dravelle",
# looking <tries> times <pause> seconds apart; fails when it never shows.
wait_for_window() {
  win=""
  for _ in $(seq 1 "$1"); do
    kill -0 "$app_pid" 2>/dev/null || fail "the app ended before its window showed"
    win=$(xdotool search --onlyvisible --name '^Dravelle$' 2>/dev/null | head -n1 || true)
    [[ -n "$win" ]] && break
    sleep "$2"
  done
  [[ -n "$win" ]] || fail "no visible window named Dravelle"
}

# window_size: sets w and h (the caller's locals) to the size of $win; fails
# while the window cannot be measured.
window_size() {
  local geo
  geo=$(xdotool getwindowgeometry "$win" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
  [[ -n "$geo" ]] || return 1
  read -r w h <<<"$geo"
}

# page_corner: prints the colour (RRGGBB) of the page's own background in the
# lower right corner of $win (below the menu bar, beside the side bar), or
# nothing while the window cannot be captured.
page_corner() {
  local w h
  window_size || return 0
  import -window "$win" -crop "1x1+$((w - 30))+$((h - 30))" -depth 8 txt:- 2>/dev/null | sed -n '2s/.*#\([0-9A-Fa-f]\{6\}\).*/\1/p'
}

# wait_for_page: waits until the area of $win under its menu bar shows more than
# a blank fill, that is until the page has drawn; fails when it never does.
wait_for_page() {
  local colours=0 w h
  for _ in $(seq 1 150); do
    kill -0 "$app_pid" 2>/dev/null || fail "the app ended before its page showed"
    if window_size; then
      colours=$(import -window "$win" -crop "${w}x$((h - 60))+0+60" +repage -format %k info: 2>/dev/null || echo 0)
      ((colours > 30)) && return 0
    fi
    sleep 0.2
  done
  fail "the page never showed ($colours colours)"
}

# click <x> <y>: a left click at that point of the window $win.
click() {
  xdotool mousemove --window "$win" "$1" "$2" click 1 2>/dev/null || true
}

# page_process: the id of the app's page process (WebKitWebProcess, a child of
# the app or further down), or nothing when it has none.
page_process() {
  local pids=("$app_pid") found=() kids
  while ((${#pids[@]})); do
    kids=$(pgrep -P "$(IFS=,; echo "${pids[*]}")" 2>/dev/null || true)
    pids=()
    for k in $kids; do
      pids+=("$k")
      [[ "$(cat "/proc/$k/comm" 2>/dev/null)" == WebKitWebProces* ]] && found+=("$k")
    done
  done
  echo "${found[0]:-}"
}

# alive [what]: fails unless the app still runs.
alive() {
  kill -0 "$app_pid" 2>/dev/null || fail "the app ended${1:+ $1}"
}

# save_settings JSON: the app's settings file in the test home, as the app finds it at start.
save_settings() {
  mkdir -p "$data"
  printf '%s\n' "$1" >"$data/settings.json"
}

# quiet_home: a home whose settings record the welcome and the permissions as
# seen, so no dialog covers the page, with a few folders for scans to find.
quiet_home() {
  save_settings '{"welcomed":true,"perms_seen":true}'
  local d i
  for d in .gradle/caches/modules-2 Library/Developer/Xcode/DerivedData/App-abc/Build .npm/_cacache/content; do
    mkdir -p "$home/$d"
    for i in 1 2 3; do head -c 4000 /dev/zero >"$home/$d/f$i"; done
  done
}

# Points in the window at its first size, 1100x760: the side bar's views and
# the button "Scan my Mac".
nav_scan=(60 105) nav_ai=(60 143) nav_history=(60 181) nav_settings=(60 257)
scan_button=(1014 116)

# scan_until_recorded: clicks "Scan my Mac" until a scan's snapshot is stored,
# which the native side does only when the page's call reached it.
scan_until_recorded() {
  local snapshot="$data/last-scan.json"
  rm -f "$snapshot"
  for _ in $(seq 1 60); do
    alive
    click "${nav_scan[@]}"
    sleep 0.3
    click "${scan_button[@]}"
    for _ in $(seq 1 20); do
      [[ -s "$snapshot" ]] && return 0
      alive
      sleep 0.25
    done
  done
  fail "no scan was recorded"
}
