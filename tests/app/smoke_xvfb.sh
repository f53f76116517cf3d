#!/usr/bin/env bash
# Starts the real window on a virtual X display and uses it as a person would, with xdotool:
# first without a window manager (it shows up at its size, Escape ends the program), then under
# openbox, a reparenting window manager like the desktops' ones: the window is centred, the mode
# list's popup opens under the list, a drag moves the panel with the pointer, a click does
# not leave it stuck to the pointer, the About box
# and the "Failed !" box open centred over the panel, and a press on the close mark ends the
# program. Screenshots of each step are kept for a person to look at.
#   smoke_xvfb.sh <quillmere> <screen_grab> [folder for screenshots]
set -u
bin=${1:?usage: smoke_xvfb.sh <quillmere> <screen_grab> [shots folder]}
grab=${2:?usage: smoke_xvfb.sh <quillmere> <screen_grab> [shots folder]}
shots=${3:-${TMPDIR:-/tmp}/quillmere-smoke}
here=$(cd "$(dirname "$0")" && pwd)

# Under LeakSanitizer, leaks of the session-bus library that the X11 platform loads are not ours.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan-system.supp"

fail() {
  echo "FAIL: $*"
  exit 1
}

if [ "${4:-}" != "--inside" ]; then
  # The command line is read before any display is needed.
  version=$(env -u DISPLAY QT_QPA_PLATFORM=xcb "$bin" --version) || fail "--version failed"
  [ "$version" = "quillmere 1.0" ] || fail "--version printed '$version'"
  env -u DISPLAY QT_QPA_PLATFORM=xcb "$bin" --help | grep -q '^usage: quillmere ' ||
    fail "--help printed no usage"
  for tool in xvfb-run xdotool openbox xwininfo xprop; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool is not installed"
      exit 77
    fi
  done
  mkdir -p "$shots" || fail "cannot make $shots"
  # A display number of its own, away from other test runs that start at the usual one.
  exec xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1280x800x24" \
    bash "$0" "$bin" "$grab" "$shots" --inside
fi

# ---- inside the virtual display ------------------------------------------------------------
# The tests run with the offscreen platform; this one needs the real X11 one.
export QT_QPA_PLATFORM=xcb
work=$(mktemp -d) || fail "no temporary folder"
export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache  # openbox's defaults, ours alone
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# poll SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; fails after SECONDS.
poll() {
  local limit=$(($1 * 10))
  shift
  for _ in $(seq "$limit"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# geometry WINDOW: "X Y WIDTH HEIGHT" of the window's inside, on the screen.
geometry() {
  xwininfo -id "$1" 2>/dev/null | awk '
    /Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
    /Width:/ { w = $NF } /Height:/ { h = $NF } END { print x, y, w, h }'
}

shot() {
  "$grab" "$shots/$1.png" 2>/dev/null || fail "no screenshot $1"
  echo "screenshot: $shots/$1.png"
}

# start ARGS...: starts the program; sets pid and panel (its window) and px py (where it is).
# The waits below end as soon as what they wait for is there; their limits are for a machine
# so loaded that a window takes many seconds to appear, as a shared CI runner can be.
start() {
  "$bin" "$@" 2>"$work/stderr" &
  pid=$!
  pids+=("$pid")
  panel=$(timeout 60 xdotool search --sync --onlyvisible --name '^Quillmere$' 2>/dev/null |
    head -n 1)
  [ -n "$panel" ] || fail "no visible window titled Quillmere"
  read -r px py pw ph < <(geometry "$panel")
  [ "${pw}x${ph}" = "542x275" ] || fail "window is ${pw}x${ph}, not 542x275"
}

# ends_with_zero: waits for the program to end and checks its exit code.
ends_with_zero() {
  poll 60 eval '! kill -0 "$pid" 2>/dev/null' || fail "$1 did not end the program"
  wait "$pid"
  local rc=$?
  [ "$rc" -eq 0 ] || fail "exit code $rc after $1"
}

# other_window CLASS_OR_NAME_OPTION PATTERN: a visible window of the program that is not the
# panel (a popup, a menu, a box); empty when there is none.
other_window() {
  local w
  for w in $(xdotool search --onlyvisible "$1" "$2" 2>/dev/null); do
    [ "$w" != "$panel" ] && { echo "$w"; return; }
  done
}
has_other_window() { [ -n "$(other_window "$@")" ]; }
no_other_window() { [ -z "$(other_window "$@")" ]; }

# centred_over_panel WINDOW WHAT: the window's centre within a few pixels of the panel's (a
# box's title bar, above its inside, is allowed for).
centred_over_panel() {
  local bx by bw bh
  read -r bx by bw bh < <(geometry "$1")
  local dx=$((bx + bw / 2 - (px + pw / 2))) dy=$((by + bh / 2 - (py + ph / 2)))
  [ "${dx#-}" -le 4 ] && [ "${dy#-}" -le 16 ] ||
    fail "$2 at $bx,$by (${bw}x$bh) is not centred over the panel at $px,$py"
}

at_position() {
  local x y w h
  read -r x y w h < <(geometry "$panel")
  [ "$x" -eq "$1" ] && [ "$y" -eq "$2" ]
}

# ---- without a window manager: shown at its size, Escape closes ----------------------------
start
xdotool windowfocus --sync "$panel" 2>/dev/null || xdotool windowfocus "$panel"
xdotool key --clearmodifiers Escape
ends_with_zero "Escape"
echo "OK: without a window manager, shown and closed by Escape"

# ---- under openbox ---------------------------------------------------------------------------
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
# start_openbox: true once openbox has announced itself on the display.
start_openbox() {
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  local wm=$!
  pids+=("$wm")
  for _ in $(seq 200); do
    wm_running && return 0
    kill -0 "$wm" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# On a loaded machine openbox has once failed to open the display: try again, and say whether
# the display is still up.
start_openbox || start_openbox || fail "openbox did not start: $(cat "$work/openbox.log");" \
  "the display is $(xdpyinfo >/dev/null 2>&1 && echo up || echo gone)"

sw=$(xwininfo -root | awk '/Width:/ { print $NF }')
sh=$(xwininfo -root | awk '/Height:/ { print $NF }')

start
[ "$px" -eq $(((sw - 542) / 2)) ] && [ "$py" -eq $(((sh - 275) / 2)) ] ||
  fail "window at $px,$py, not centred on the ${sw}x$sh screen"

# The list's popup opens under the list (client 15, 60; 122 wide).
xdotool mousemove $((px + 60)) $((py + 70)) click 1
poll 10 has_other_window --class quillmere || fail "the mode list did not open"
popup=$(other_window --class quillmere)
read -r lx ly lw lh < <(geometry "$popup")
shot openbox-popup
[ "$lx" -eq $((px + 15)) ] && [ "$ly" -gt $((py + 70)) ] && [ "$ly" -le $((py + 100)) ] ||
  fail "the list's popup is at $lx,$ly, not under the list at $((px + 15)),$((py + 60))"
xdotool key Escape
poll 10 no_other_window --class quillmere || fail "Escape did not close the list"
echo "OK: the list's popup opens under the list"

# A drag anywhere on the panel moves it with the pointer, the first one too (off by the panel's
# own position while Qt took it to be at 0, 0). The move starts once the pointer has travelled
# three pixels with the button held, from there: a drag of (-100, -50) that starts with three
# one-pixel steps to the left moves the panel by (-97, -50). The window manager takes the
# pointer over only after that, and may see only the motion after it has: the pointer goes to
# and fro by a pixel at the end until the panel is where it belongs.
sx=$((px + 300)) sy=$((py + 230))
xdotool mousemove "$sx" "$sy" mousedown 1
for step in 1 2 3; do
  xdotool mousemove $((sx - step)) "$sy"
  sleep 0.1
done
at_position "$px" "$py" || fail "the panel moved before the pointer had travelled: $(geometry "$panel")"
sleep 0.3
for _ in $(seq 10); do
  xdotool mousemove $((sx - 99)) $((sy - 50)) mousemove $((sx - 100)) $((sy - 50))
  poll 1 at_position $((px - 97)) $((py - 50)) && break
done
at_position $((px - 97)) $((py - 50)) || {
  xdotool mouseup 1
  fail "a drag of (-100, -50) moved the panel from $px,$py to $(geometry "$panel")"
}
xdotool mouseup 1
px=$((px - 97)) py=$((py - 50))
shot openbox-dragged
echo "OK: a drag moves the panel with the pointer once it has travelled three pixels"

# A click (a press and a release in place, as a touchpad's tap) is no drag: the panel stays
# where it is when the pointer then moves with no button held.
xdotool mousemove $((px + 300)) $((py + 200)) click 1
xdotool mousemove $((px + 380)) $((py + 260))
sleep 0.5
xdotool mousemove $((px + 420)) $((py + 240))
poll 1 eval '! at_position "$px" "$py"' && {
  shot openbox-click-stuck
  fail "after a click the panel followed the pointer to $(geometry "$panel")"
}
echo "OK: a click in place leaves the panel where it is"

# The About box, from the context menu: fixed size, no maximise, centred over the panel.
xdotool mousemove $((px + 300)) $((py + 230)) click 3
poll 10 has_other_window --class quillmere || fail "no context menu"
xdotool key Down Return
about=$(timeout 30 xdotool search --sync --onlyvisible --name '^About Quillmere$' | head -n 1)
[ -n "$about" ] || fail "no About box"
shot openbox-about
centred_over_panel "$about" "the About box"
actions=$(xprop -id "$about" _NET_WM_ALLOWED_ACTIONS)
case $actions in
  *MAXIMIZE* | *RESIZE*) fail "the About box can be resized or maximised: $actions" ;;
esac
xdotool key Escape
poll 10 no_other_window --name '^About Quillmere$' || fail "Escape did not close the About box"
echo "OK: the About box opens fixed in size, centred over the panel"

# A press on the close mark ends the program.
xdotool mousemove $((px + 518)) $((py + 27)) click 1
ends_with_zero "a press on the close mark"
echo "OK: a press on the close mark closes the window"

# A failed mix: the "Failed !" box, centred over the panel, with its details button.
cp "$here/../fixtures/images/png_palette_trns.png" "$work/a.png" || fail "no fixture"
echo "not a picture" >"$work/b.txt"
start "$work/a.png" "$work/b.txt"
poll 60 has_other_window --name '^Quillmere$' || fail "no message box after a failed mix"
box=$(other_window --name '^Quillmere$')
shot openbox-failed
centred_over_panel "$box" "the message box"
xdotool windowfocus --sync "$box" 2>/dev/null
xdotool key --clearmodifiers Return
poll 10 no_other_window --name '^Quillmere$' || fail "Return did not close the message box"
xdotool windowfocus --sync "$panel" 2>/dev/null || xdotool windowfocus "$panel"
xdotool key --clearmodifiers Escape
ends_with_zero "Escape after the message box"
echo "OK: the \"Failed !\" box opens centred over the panel"

# The preview is on the screen when it is drawn, not once the run is over: by the time the
# output's temporary file exists, the panel's bottom rows show the mix (two grey pictures mix
# to the same grey), not the skin. screen_grab starts the program, stops it as the file
# appears, and counts the pixels of those rows (inside the rounded corners) that are not grey.
le32() {
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) \
    $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"
}
# grey_bmp FILE WIDTH HEIGHT: a 24-bit BMP, every pixel 0x404040 (WIDTH a multiple of 4).
grey_bmp() {
  local size=$(($2 * $3 * 3))
  {
    printf 'BM'; le32 $((54 + size)); le32 0; le32 54
    le32 40; le32 "$2"; le32 "$3"; printf '\x01\x00\x18\x00'; le32 0; le32 "$size"
    le32 2835; le32 2835; le32 0; le32 0
    head -c "$size" /dev/zero | tr '\0' '\100'
  } >"$1"
}
mkdir -p "$work/grey"
grey_bmp "$work/grey/a.bmp" 4000 3000
grey_bmp "$work/grey/b.bmp" 4000 3000
px=$(((sw - 542) / 2)) py=$(((sh - 275) / 2))
read -r pid other < <("$grab" --while-writing "$work/grey" "$shots/openbox-preview-written.png" \
  $((px + 40)) $((py + 265)) 460 10 404040 -- "$bin" "$work/grey/a.bmp" "$work/grey/b.bmp")
echo "screenshot: $shots/openbox-preview-written.png"
[ -n "${pid:-}" ] && [ "${other:--1}" -ge 0 ] || fail "the mix of two grey pictures wrote no file"
pids+=("$pid")
[ "$other" -eq 0 ] ||
  fail "as the output was written, $other pixels of the panel's bottom rows were not the preview's"
poll 60 test -f "$work/grey/a-b-Mix.bmp" || fail "no a-b-Mix.bmp"
panel=$(timeout 60 xdotool search --sync --onlyvisible --name '^Quillmere$' | head -n 1)
xdotool windowfocus --sync "$panel" 2>/dev/null || xdotool windowfocus "$panel"
xdotool key --clearmodifiers Escape
poll 60 eval '! kill -0 "$pid" 2>/dev/null' || fail "Escape did not end the program after the mix"
echo "OK: the whole preview is on the screen before the output is written"
exit 0
