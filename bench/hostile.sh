#!/usr/bin/env bash
# Feeds each hostile file of bench/hostile_files.py, beside a small picture, to quillmere-mix and
# prints its exit status, wall time, peak memory and first line of output.
#   bench/hostile.sh [path/to/quillmere-mix]     (default: build/bin/quillmere-mix)
# Needs /usr/bin/time (Debian package time). A run is stopped after 120 s.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/bin/quillmere-mix}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/hostile_files.py" "$work/in"
mkdir -p "$work/out"

printf '%-22s %5s %9s %10s  %s\n' attack exit seconds "peak MiB" "first line of stderr"
for name in sparse.bmp text_bomb.png huge_progressive.jpg huge_baseline.jpg \
  huge_truncated.tif grid_bomb.heic no_avif_brand.avif bad_sps.heic; do
  args=("$work/in/small.png" "$work/in/$name")
  # The same file three times in one run, as a user dropping several would.
  [ "$name" = sparse.bmp ] && args+=("$work/in/$name" "$work/in/$name")
  /usr/bin/time -f '%e %M' -o "$work/time" timeout 120 "$bin" -q -o "$work/out/mix.bmp" \
    "${args[@]}" >/dev/null 2>"$work/err"
  rc=$?
  read -r seconds kib < <(tail -1 "$work/time") || true
  [ "$rc" = 124 ] && seconds=">120"
  printf '%-22s %5s %9s %10s  %s\n' "$name" "$rc" "$seconds" "$(( ${kib:-0} / 1024 ))" \
    "$(grep -v '^Command' "$work/err" | head -1 | cut -c1-80)"
done
