#!/usr/bin/env bash
# Feeds each hostile input of bench/hostile_files.py (and the faults below: a file cut short
# during the run, signals, a file-size limit, endless standard input, a planted folder link) to
# quillmere-mix with --memory-limit 256M, on all cores and on one, and prints for each the exit
# status, wall seconds, peak memory, what was left behind (files in the temporary folder and
# beside the output, counted by listing both folders afterwards) and the stderr lines that are
# not the program's own. Given a second program, both are run and shown side by side.
#   bench/hostile.sh [AFTER [BEFORE]]     (default: build/bin/quillmere-mix, no BEFORE)
# Targets: every attack ends in at most 2 s and 300 MiB, leaves nothing, prints nothing foreign.
# Needs /usr/bin/time (Debian package time). A run is stopped after 60 s.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
after="$(realpath "${1:-$root/build/bin/quillmere-mix}")"
before="${2:+$(realpath "$2")}"
work="$(mktemp -d)"
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
in="$work/in"
python3 "$root/bench/hostile_files.py" "$in"
cores=$(nproc)

# One run: $1 program, $2 jobs, $3 attack; sets rc, secs, mib, left, foreign, first.
run() {
  local bin="$1" jobs="$2" attack="$3"
  local out="$work/out" tmp="$work/tmp" err="$work/err" timing="$work/time"
  rm -rf "$out" "$tmp"
  mkdir -p "$out" "$tmp"
  cp "$in/small.png" "$out/small.png"
  local mix=(env TMPDIR="$tmp" /usr/bin/time -f '%e %M' -o "$timing" timeout -s KILL 60 "$bin"
    --memory-limit 256M -j "$jobs")
  local expect=("small.png")  # what may stay in the output folder
  local victim=0
  case "$attack" in
    sparse.bmp) (cd "$out" && "${mix[@]}" -q -o mix.bmp small.png "$in/sparse.bmp" \
      "$in/sparse.bmp" "$in/sparse.bmp") ;;
    screen_huge.gif) (cd "$out" && "${mix[@]}" -q --auto-orient -o o.bmp small.png \
      "$in/screen_huge.gif") ;;
    # First, so that its colour profile is looked for (for a PNG output).
    sparse_head.jpg) (cd "$out" && "${mix[@]}" -q -o mix.png "$in/sparse_head.jpg" small.png) ;;
    bmp_cut_during_run)
      cp "$in/plain_160mb.bmp" "$out/cut.bmp"
      expect+=("cut.bmp")
      (sleep 0.05 && truncate -s 20000000 "$out/cut.bmp") &
      (cd "$out" && "${mix[@]}" -q -o mix.bmp "$in/plain_160mb.bmp" cut.bmp)
      wait ;;
    stdin_TERM | stdin_INT | stdin_HUP | stdout_TERM | output_KILL)
      # Started directly (env runs the program in its own place), so $! is the program itself;
      # the signal comes a second in, while standard input is still being copied or, for
      # output_KILL, while the output is being written. Times are not taken.
      local sig="${attack#*_}" to=(-o mix.bmp)
      [ "$attack" = stdout_TERM ] && to=(-o - --format png)
      # SIGINT as a user's ^C would send it, even where this script's own is ignored.
      local start=(env -C "$out" TMPDIR="$tmp" python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])' "$bin" --memory-limit 256M -j "$jobs" -q)
      if [ "$attack" = output_KILL ]; then  # a PNG output: a second in, it is being written
        "${start[@]}" -o mix.png "$in/plain_160mb.bmp" "$in/plain_160mb.bmp" &
      else
        "${start[@]}" "${to[@]}" - small.png < <(cat "$in/plain_160mb.bmp"; sleep 3) >/dev/null &
      fi
      local pid=$!
      sleep 1
      kill -s "$sig" "$pid" 2>/dev/null
      { wait "$pid"; } 2>/dev/null
      local status=$?
      echo "- -" >"$timing"
      (exit "$status") ;;
    ulimit_f) (cd "$out" && ulimit -f 20000 && "${mix[@]}" -q -o mix.bmp "$in/plain_160mb.bmp" \
      "$in/plain_160mb.bmp") ;;
    endless_stdin) (cd "$out" && yes | "${mix[@]}" -q - small.png) ;;
    sticky_link)
      mkdir -p "$work/victim" "$work/sticky" && chmod 1777 "$work/sticky"
      echo mine >"$work/victim/precious.bmp"
      ln -sfn "$work/victim" "$work/sticky/link" && chown -h nobody "$work/sticky/link" 2>/dev/null
      (cd "$out" && "${mix[@]}" -q -o "$work/sticky/link/precious.bmp" small.png small.png)
      local status=$?
      grep -qx mine "$work/victim/precious.bmp" || victim=1
      (exit "$status") ;;
    *) (cd "$out" && "${mix[@]}" -q -o mix.bmp small.png "$in/$attack") ;;
  esac >/dev/null 2>"$err"
  rc=$?
  read -r secs kib < <(tail -1 "$timing" 2>/dev/null) || true
  case "${kib:-0}" in
    *[!0-9]*) mib=- ;;
    *) mib=$(( ${kib:-0} / 1024 )) ;;
  esac
  [ "$rc" = 137 ] && [ "$secs" != - ] && secs=">60"
  # Left behind: anything in the temporary folder, and beside the output anything but the
  # inputs and a finished output ("victim": the planted link led the write to another's file).
  left=$(find "$tmp" -mindepth 1 | wc -l)
  for f in "$out"/* "$out"/.[!.]*; do
    [ -e "$f" ] || continue
    local name="${f##*/}" known=0
    for e in "${expect[@]}" mix.bmp mix.png o.bmp; do [ "$name" = "$e" ] && known=1; done
    [ "$known" = 1 ] || left=$((left + 1))
  done
  [ "$victim" = 1 ] && left=victim
  # Our own lines: "Failed !", "PATH: reason", "quillmere-mix: ...", usage.
  foreign=0
  first=""
  while IFS= read -r line; do
    case "$line" in
      "Failed !" | quillmere-mix:* | usage:* | "Try "* | -:* | /*:* | *.bmp:* | *.png:* | \
        *.jpg:* | *.gif:* | *.webp:* | *.heic:* | *.avif:* | *.tif:* | "the images need "* | \
        "the output would be "*) ;;
      *) foreign=$((foreign + 1)) ;;
    esac
    [ -z "$first" ] && [ "$line" != "Failed !" ] && first="$line"
  done <"$err"
  first="${first//$work\//}"
}

attacks=(sparse.bmp text_bomb.png huge_progressive.jpg huge_baseline.jpg huge_truncated.tif
  grid_bomb.heic no_avif_brand.avif bad_sps.heic lossless_huge.webp screen_huge.gif
  rle8_huge.bmp trailing_stream.png tall_1x20m.png cut_60.jpg sparse_head.jpg sparse_text.jpg
  bmp_cut_during_run stdin_TERM stdin_INT stdin_HUP stdout_TERM output_KILL ulimit_f
  endless_stdin sticky_link)

printf '%-19s %4s' attack jobs
[ -n "$before" ] && printf ' | %-30s %-34s' "before: exit   s  MiB left for." "its first line of stderr"
printf ' | %-30s %s\n' "after: exit   s  MiB left for." "its first line of stderr"
for attack in "${attacks[@]}"; do
  for jobs in "$cores" 1; do
    printf '%-19s %4s' "$attack" "$jobs"
    if [ -n "$before" ]; then
      run "$before" "$jobs" "$attack"
      printf ' | %11s %5s %5s %4s %4s %-34s' "$rc" "$secs" "$mib" "$left" "$foreign" \
        "$(printf '%s' "$first" | cut -c1-34)"
    fi
    run "$after" "$jobs" "$attack"
    printf ' | %10s %5s %5s %4s %4s %s\n' "$rc" "$secs" "$mib" "$left" "$foreign" \
      "$(printf '%s' "$first" | cut -c1-60)"
  done
done
