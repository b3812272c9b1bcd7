#!/usr/bin/env bash
# The app's own window under Xvfb when the page's process ends while a question
# to Claude it asked is still owed an answer: the app lives on through the late
# answer, loads the page again, which says so in its one-line message, and the
# new page answers commands.
#
#   tests/window_page_process_test.sh <dravelle executable> <stand-ins folder>
set -euo pipefail

APP=${1:?usage: window_page_process_test.sh <dravelle executable> <stand-ins folder>}
STANDINS=${2:?usage: window_page_process_test.sh <dravelle executable> <stand-ins folder>}

source "$(dirname "$0")/window_common.sh"

quiet_home
# The Claude tool answers a few seconds late, leaving a mark when asked and one
# when it has answered.
asked="$tmp/asked" answered="$tmp/answered"
mkdir -p "$tmp/claude"
printf '#!/bin/sh\ntouch "%s"\nsleep 3\n"%s" "$@"\nstatus=$?\ntouch "%s"\nexit $status\n' \
  "$asked" "$STANDINS/claude" "$answered" >"$tmp/claude/claude"
chmod +x "$tmp/claude/claude"
export DRAVELLE_CLAUDE_DIR="$tmp/claude"

start_app
wait_for_window 150 0.2
wait_for_page

# toast_shown: whether the one-line message (a dark box at the bottom centre
# of the light page) is on screen.
toast_shown() {
  local w h mean
  window_size || return 1
  mean=$(import -window "$win" -crop "160x24+$((w / 2 - 80))+$((h - 114))" +repage -colorspace Gray \
    -format '%[fx:int(100*mean)]' info: 2>/dev/null || echo 100)
  ((mean < 50))
}
toast_shown && fail "a message shows before anything happened"

# In AI mode (before any scan, which would add a card above): build the
# report, "Ask my Claude", and once its consent dialog shows (the red "Send it"
# button), send. The question reaching the tool shows the page answers.
dialog_shown() {
  local px
  px=$(import -window "$win" -crop 1x1+722+556 -depth 8 txt:- 2>/dev/null | sed -n '2s/.*#\([0-9A-Fa-f]\{6\}\).*/\1/p')
  [[ -n "$px" ]] && (($((16#${px:0:2})) > 140 && $((16#${px:2:2})) < 90))
}
for _ in $(seq 1 30); do
  alive
  dialog_shown && break
  click "${nav_ai[@]}"
  sleep 0.3
  click 306 350
  sleep 1
  click 325 713
  sleep 0.5
done
dialog_shown || fail "the consent dialog of \"Ask my Claude\" never showed"
click 748 562
for _ in $(seq 1 100); do [[ -e "$asked" ]] && break; alive; sleep 0.1; done
[[ -e "$asked" ]] || fail "the question never reached the Claude tool"

old=$(page_process)
[[ -n "$old" ]] || fail "no page process found"
kill -KILL "$old"
echo "page process $old ended while its question was out"

# A new page process shows the page again with its message.
new="" said=""
for _ in $(seq 1 150); do
  alive "after its page process ended"
  new=$(page_process)
  [[ -n "$new" && "$new" != "$old" ]] && toast_shown && said=yes && break
  sleep 0.2
done
[[ -n "$new" && "$new" != "$old" ]] || fail "the page was not loaded again"
[[ -n "$said" ]] || fail "the page came back without its message"
echo "page process $new took over and showed its message"

# The late answer goes out to the ended page; the app lives on.
for _ in $(seq 1 100); do [[ -e "$answered" ]] && break; alive "while the late answer came"; sleep 0.1; done
[[ -e "$answered" ]] || fail "the Claude tool never answered"
scan_until_recorded
alive
echo "PASS: the page was loaded again after its process ended, said so, and answers"
