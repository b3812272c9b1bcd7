#!/usr/bin/env bash
# The app's own window under Xvfb, whose only GL is Mesa's software
# rasterizer: the page process runs no GL drawing threads (Skia's GPU workers,
# llvmpipe's, Mesa's shader cache, the compositor's) while the page shows, scans,
# draws its list and scrolls it, and the page is drawn: its own colours fill
# the window and it redraws what changes.
#
#   tests/window_drawing_test.sh <dravelle executable> <stand-ins folder>
set -euo pipefail

APP=${1:?usage: window_drawing_test.sh <dravelle executable> <stand-ins folder>}
STANDINS=${2:?usage: window_drawing_test.sh <dravelle executable> <stand-ins folder>}

source "$(dirname "$0")/window_common.sh"

quiet_home
# Enough rows that the list scrolls.
for i in $(seq -w 1 60); do
  mkdir -p "$home/Library/Caches/com.drawing.app$i"
  head -c $((1000 + 10#$i)) /dev/zero >"$home/Library/Caches/com.drawing.app$i/f"
  touch -d '10 days ago' "$home/Library/Caches/com.drawing.app$i/f" "$home/Library/Caches/com.drawing.app$i"
done

start_app
wait_for_window 150 0.2
wait_for_page

# gl_threads <when>: fails when the page process runs a thread of GL drawing.
gl_threads() {
  local pid found
  pid=$(page_process)
  [[ -n "$pid" ]] || fail "no page process $1"
  found=$(cat /proc/"$pid"/task/*/comm 2>/dev/null |
    grep -E 'SkiaGPU|llvmpipe|softpipe|swrast|gallium|glthread|disk\$|Compositor' | sort | uniq -c | tr -s ' ' | tr '\n' ';' || true)
  [[ -z "$found" ]] || fail "the page process $pid runs GL drawing threads $1:$found"
}

# content_area: a digest of the page's area right of the side bar, below the disk bar.
content_area() {
  local w h
  window_size || return 0
  import -window "$win" -crop "$((w - 240))x$((h - 200))+220+90" +repage -format '%#' info: 2>/dev/null || true
}

# redrawn <digest> <what>: waits until content_area differs from <digest>,
# that is until the window drew the change; fails when it never does.
redrawn() {
  local now
  for _ in $(seq 1 50); do
    now=$(content_area)
    [[ -n "$now" && "$now" != "$1" ]] && return 0
    alive
    sleep 0.2
  done
  fail "the window did not redraw $2"
}

gl_threads "once the page showed"
px=$(page_corner)
[[ -n "$px" ]] || fail "the window could not be captured"
r=$((16#${px:0:2})); g=$((16#${px:2:2})); b=$((16#${px:4:2}))
((r + g + b > 3 * 0xd0)) || fail "the page's light background is not drawn (#$px)"

before=$(content_area)
scan_until_recorded
# The list replaces the empty state on screen.
redrawn "$before" "the scan's list"
gl_threads "after a scan drew its list"

# Scrolled, the list is drawn again further down: once it holds still, its
# later rows being drawn in slices.
listed=$(content_area)
for _ in $(seq 1 25); do
  sleep 0.2
  now=$(content_area)
  [[ "$now" == "$listed" ]] && break
  listed=$now
done
xdotool mousemove --window "$win" 600 500 2>/dev/null || true
xdotool click --repeat 30 --delay 20 5 2>/dev/null || true
redrawn "$listed" "the scrolled list"
xdotool click --repeat 30 --delay 20 4 2>/dev/null || true
sleep 1
alive "while the list scrolled"
gl_threads "after the list scrolled"
echo "PASS: the page draws, scans and scrolls with no GL drawing threads in its process"
