#!/usr/bin/env bash
# The app's own window under Xvfb, used the way a person moves through it: after
# a quiet start, a scan, then the views Settings, History, AI mode and Scan in
# turn at a brisk pace, each of which asks the native side for its data, with
# more scans (answers that come late, with progress events) along the way. The
# app must live through all of it, and its page must still answer at the end.
#
#   tests/window_endurance_test.sh <dravelle executable> <stand-ins folder> [seconds]
set -euo pipefail

APP=${1:?usage: window_endurance_test.sh <dravelle executable> <stand-ins folder> [seconds]}
STANDINS=${2:?usage: window_endurance_test.sh <dravelle executable> <stand-ins folder> [seconds]}
DURATION=${3:-80}  # seconds after start; crashes of the page engine used to come about a minute in

source "$(dirname "$0")/window_common.sh"

quiet_home

start_app
started=$SECONDS
wait_for_window 150 0.2
wait_for_page

alive_here() { alive "after $clicks clicks ($((SECONDS - started)) s after start)"; }

clicks=0
# A quiet spell after start, then a scan: the timing under which the fault
# showed, a little over a minute after start.
while ((SECONDS - started < 8)); do alive_here; sleep 0.5; done
scan_until_recorded
round=0
while ((SECONDS - started < DURATION)); do
  round=$((round + 1))
  for point in nav_settings nav_history nav_ai nav_scan; do
    declare -n at=$point
    click "${at[@]}"
    clicks=$((clicks + 1))
    sleep 0.6
    alive_here
  done
  # Every fifth round a scan, answered while the views keep changing; none near
  # the end, so the last scan below is the page's own.
  if ((round % 5 == 0 && SECONDS - started < DURATION - 10)); then
    click "${scan_button[@]}"
    clicks=$((clicks + 1))
  fi
done
scan_until_recorded
alive_here
echo "PASS: $clicks clicks in $round rounds over $((SECONDS - started)) s, and the page still answers"
