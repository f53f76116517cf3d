#!/usr/bin/env bash
# Times quillmere-mix against ImageMagick 6 and libvips on three 6000 x 4000 photo-like JPEGs:
# whole processes, the median of 5 runs each, on all cores and on one core, with peak memory.
#   bench/compare.sh [path/to/quillmere-mix]     (default: build/bin/quillmere-mix, built if missing)
# Installs imagemagick, libvips-tools and time with apt-get when they are missing; the project
# itself does not need them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/bin/quillmere-mix}"
runs=5

missing=()
command -v convert-im6.q16 >/dev/null || missing+=(imagemagick)
command -v vips >/dev/null || missing+=(libvips-tools)
[ -x /usr/bin/time ] || missing+=(time)
command -v taskset >/dev/null || missing+=(util-linux)
if [ ${#missing[@]} -gt 0 ]; then
  echo "compare.sh: installing ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
fi
if [ ! -x "$bin" ]; then
  "$root/scripts/build" >/dev/null
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Debian's ImageMagick policy caps memory at 256 MiB and would page these pictures to disk.
mkdir -p "$work/magick"
cat >"$work/magick/policy.xml" <<'XML'
<policymap>
  <policy domain="resource" name="memory" value="16GiB"/>
  <policy domain="resource" name="map" value="16GiB"/>
  <policy domain="resource" name="area" value="4GP"/>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
  <policy domain="resource" name="disk" value="16GiB"/>
</policymap>
XML
export MAGICK_CONFIGURE_PATH="$work/magick"

echo "making three 6000 x 4000 JPEGs ..." >&2
for i in 1 2 3; do
  # A smooth plasma scaled up, with fine grain: gradients and detail like a photo.
  convert-im6.q16 -seed "$i" -size 1500x1000 plasma:fractal -resize '6000x4000!' \
    -attenuate 0.4 +noise Gaussian -quality 90 "$work/in$i.jpg"
done
inputs=("$work/in1.jpg" "$work/in2.jpg" "$work/in3.jpg")

# script NAME COMMAND...: a small script that runs the command, so that time and taskset see one
# program per run.
script() {
  local name=$1
  shift
  { echo '#!/usr/bin/env bash'; printf '%q ' "$@"; echo; } >"$work/$name"
  chmod +x "$work/$name"
}
script qm_mean "$bin" -q -o "$work/qm.bmp" "${inputs[@]}"
script qm_min "$bin" -q -m minimum -o "$work/qm-min.bmp" "${inputs[@]}"
script im_mean convert-im6.q16 "${inputs[@]}" -evaluate-sequence mean "$work/im.bmp"
{
  echo '#!/usr/bin/env bash'
  echo 'set -e'
  printf '%q ' vips sum "${inputs[*]}" "$work/sum.v"
  echo
  printf '%q ' vips linear "$work/sum.v" "$work/vips.ppm" 0.333333333 0 --uchar
  echo
} >"$work/vips_mean"
chmod +x "$work/vips_mean"
script vips_min vips bandrank "${inputs[*]}" "$work/vips-min.ppm" --index 0

# measure COMMAND...: one warm-up, then $runs timed runs; sets seconds (the median) and mib (the
# largest peak resident memory of any process of the run, in MiB).
measure() {
  # Earlier tools' output still being flushed to disk would slow this one's writes.
  sync
  "$@" >/dev/null 2>&1
  local times=() peak=0 start end kb
  for _ in $(seq "$runs"); do
    sync
    start=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1
    end=$EPOCHREALTIME
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')")
    kb=$(tail -n 1 "$work/rss")
    if [ "$kb" -gt "$peak" ]; then peak=$kb; fi
  done
  seconds=$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  mib=$((peak / 1024))
}

declare -A all one mem
names=(quillmere-mix imagemagick vips "quillmere-mix -m minimum" "vips bandrank")
scripts=(qm_mean im_mean vips_mean qm_min vips_min)
for k in "${!names[@]}"; do
  echo "timing ${names[$k]} ..." >&2
  measure "$work/${scripts[$k]}"
  all[${names[$k]}]=$seconds
  mem[${names[$k]}]=$mib
  # One core, and one thread where the tool has a setting for it.
  measure env MAGICK_THREAD_LIMIT=1 VIPS_CONCURRENCY=1 taskset -c 0 "$work/${scripts[$k]}"
  one[${names[$k]}]=$seconds
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
printf '\n%-26s %12s %12s %10s\n' "median of $runs" "all cores s" "one core s" "peak MiB"
for n in "${names[@]}"; do
  printf '%-26s %12.3f %12.3f %10d\n' "$n" "${all[$n]}" "${one[$n]}" "${mem[$n]}"
done
echo
echo "quillmere-mix / ImageMagick time:    $(ratio "${all[quillmere-mix]}" "${all[imagemagick]}")" \
  "all cores (target <= 0.333), $(ratio "${one[quillmere-mix]}" "${one[imagemagick]}") one core"
echo "quillmere-mix / libvips time:        $(ratio "${all[quillmere-mix]}" "${all[vips]}")" \
  "all cores (target < 1), $(ratio "${one[quillmere-mix]}" "${one[vips]}") one core (target < 1)"
echo "-m minimum / vips bandrank time:     $(ratio "${all[quillmere-mix -m minimum]}" \
  "${all[vips bandrank]}") all cores (target < 1), $(ratio "${one[quillmere-mix -m minimum]}" \
  "${one[vips bandrank]}") one core (target < 1)"
echo "quillmere-mix / ImageMagick memory:  $(ratio "${mem[quillmere-mix]}" "${mem[imagemagick]}")" \
  "(target <= 0.75)"
