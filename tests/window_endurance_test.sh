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

data="$home/Library/Application Support/Dravelle"
mkdir -p "$data"
# Welcomed and permissions seen: no dialog covers the page.
printf '{"welcomed":true,"perms_seen":true}\n' >"$data/settings.json"
# Something for the scans to find, so their answers carry a report.
for d in .gradle/caches/modules-2 Library/Developer/Xcode/DerivedData/App-abc/Build .npm/_cacache/content \
  Library/Caches/com.old.app Library/Logs/Old30; do
  mkdir -p "$home/$d"
  for i in 1 2 3; do head -c 4000 /dev/zero >"$home/$d/f$i"; done
done
touch -d '40 days ago' "$home/Library/Caches/com.old.app"/* "$home/Library/Caches/com.old.app" \
  "$home/Library/Logs/Old30"/* "$home/Library/Logs/Old30"
snapshot="$data/last-scan.json"

start_app
started=$SECONDS
wait_for_window 150 0.2
wait_for_page

# Points in the 1100x760 window: the side bar's views and the scan button.
nav_scan=(60 105) nav_ai=(60 143) nav_history=(60 181) nav_settings=(60 257)
scan_button=(1014 116)

alive() { kill -0 "$app_pid" 2>/dev/null || fail "the app ended after $clicks clicks ($((SECONDS - started)) s after start)"; }

# scan_until_recorded: clicks "Scan my Mac" until the scan's snapshot is stored
# (the page reached the native side), waiting for each scan to end.
scan_until_recorded() {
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

clicks=0
# A quiet spell after start, then a scan: the timing under which the fault
# showed, a little over a minute after start.
while ((SECONDS - started < 8)); do alive; sleep 0.5; done
scan_until_recorded
round=0
while ((SECONDS - started < DURATION)); do
  round=$((round + 1))
  for point in nav_settings nav_history nav_ai nav_scan; do
    declare -n at=$point
    click "${at[@]}"
    clicks=$((clicks + 1))
    sleep 0.6
    alive
  done
  # Every fifth round a scan, answered while the views keep changing; none near
  # the end, so the last scan below is the page's own.
  if ((round % 5 == 0 && SECONDS - started < DURATION - 10)); then
    click "${scan_button[@]}"
    clicks=$((clicks + 1))
  fi
done
scan_until_recorded
alive
echo "PASS: $clicks clicks in $round rounds over $((SECONDS - started)) s, and the page still answers"
