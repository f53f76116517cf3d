#!/usr/bin/env bash
# Starts the real window on a virtual X display, checks that it shows up at its size, and that
# Escape (typed with xdotool) closes it and ends the program.
#   smoke_xvfb.sh <path of quillmere>
set -u
bin=${1:?usage: smoke_xvfb.sh <quillmere binary>}
if ! command -v xvfb-run >/dev/null || ! command -v xdotool >/dev/null; then
  echo "SKIP: xvfb-run or xdotool is not installed"
  exit 77
fi

inner() {
  "$bin" &
  pid=$!
  wid=""
  for _ in $(seq 100); do
    wid=$(xdotool search --onlyvisible --name '^Quillmere$' 2>/dev/null | head -n 1)
    [ -n "$wid" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "FAIL: the program ended before showing its window"; exit 1; }
    sleep 0.1
  done
  if [ -z "$wid" ]; then
    echo "FAIL: no visible window titled Quillmere"
    kill "$pid"
    exit 1
  fi
  size=$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: //p')
  if [ "$size" != "542x275" ]; then
    echo "FAIL: window is $size, not 542x275"
    kill "$pid"
    exit 1
  fi
  xdotool windowfocus --sync "$wid" 2>/dev/null || xdotool windowfocus "$wid"
  xdotool key --clearmodifiers Escape
  for _ in $(seq 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      rc=$?
      [ "$rc" -eq 0 ] || { echo "FAIL: exit code $rc"; exit 1; }
      echo "OK: window shown and closed by Escape"
      exit 0
    fi
    sleep 0.1
  done
  echo "FAIL: Escape did not end the program"
  kill "$pid"
  exit 1
}
# The tests run with the offscreen platform; this one needs the real X11 one.
export QT_QPA_PLATFORM=xcb
# Under LeakSanitizer, leaks of the session-bus library that the X11 platform loads are not ours.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")" && pwd)/lsan-system.supp"
if [ "${2:-}" = "--inside" ]; then
  inner
fi
exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$bin" --inside
