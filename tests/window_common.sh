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

# page_corner: prints the colour (RRGGBB) of the page's own background in the
# lower right corner of $win (below the menu bar, beside the side bar), or
# nothing while the window cannot be captured.
page_corner() {
  local geo w h
  geo=$(xdotool getwindowgeometry "$win" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
  [[ -n "$geo" ]] || return 0
  read -r w h <<<"$geo"
  import -window "$win" -crop "1x1+$((w - 30))+$((h - 30))" -depth 8 txt:- 2>/dev/null | sed -n '2s/.*#\([0-9A-Fa-f]\{6\}\).*/\1/p'
}
