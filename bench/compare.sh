#!/usr/bin/env bash
# Times quillmere-mix against ImageMagick 6 and libvips on three sets of photo-like JPEGs, whole
# processes, the median of 5 runs each, on all cores and on one core, with peak memory:
#   L  three 6000 x 4000 JPEGs (quality 92, 4:2:0)
#   X  sixteen 4000 x 3000 JPEGs
#   H  three hundred 4000 x 3000 JPEGs (about 1 GB), and with H also:
#      ten 4000 x 3000 dark frames (--dark) and the first look (--reject) of H
# and checks the targets, among them against the plain decode of each set (bench_plain_decode).
#   bench/compare.sh [path/to/quillmere-mix]     (default: build/bin/quillmere-mix, built if missing)
# The inputs are made once into $QUILLMERE_BENCH_DATA (default ~/.cache/quillmere-bench) and
# kept. Installs imagemagick, libvips-tools and time with apt-get when they are missing; the
# project itself does not need them. QUILLMERE_BENCH_SETS="L X" runs some sets only.
# The stacking modes (median, sigma-clip, lighten, darken) are timed beside the mean on every
# set, with libvips' bandrank median and ImageMagick's -evaluate-sequence median (both capped
# at 8 GiB of address space on H, where ImageMagick is expected to fail for memory);
# QUILLMERE_BENCH_STACK=0 leaves them out. On H the two other tools' medians run
# $QUILLMERE_BENCH_SLOW_RUNS times (default 1: libvips takes minutes there).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/bin/quillmere-mix}"
plain="$(dirname "$bin")/bench_plain_decode"
data="${QUILLMERE_BENCH_DATA:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmere-bench}"
sets=(${QUILLMERE_BENCH_SETS:-L X H})
runs=5
stack=${QUILLMERE_BENCH_STACK:-1}
slow_runs=${QUILLMERE_BENCH_SLOW_RUNS:-1}
cores=$(nproc)

missing=()
command -v convert-im6.q16 >/dev/null || missing+=(imagemagick)
command -v vips >/dev/null || missing+=(libvips-tools)
[ -x /usr/bin/time ] || missing+=(time)
command -v taskset >/dev/null || missing+=(util-linux)
. "$root/bench/tools.sh"
install_missing ${missing[@]+"${missing[@]}"}
if [ ! -x "$bin" ] || [ ! -x "$plain" ] || [ ! -x "$(dirname "$bin")/bench_first_look" ]; then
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

# make_set SET COUNT WIDTH HEIGHT [dark]: the set's JPEGs, those that are missing only. Photo-like
# by default; "dark" makes dark frames (lens capped): low noise and two hot pixels.
make_set() {
  local set=$1 count=$2 width=$3 height=$4 kind=${5:-photo}
  mkdir -p "$data/$set"
  local todo=()
  for i in $(seq -w 1 "$count"); do
    [ -s "$data/$set/$i.jpg" ] || todo+=("$i")
  done
  [ ${#todo[@]} -eq 0 ] && return
  echo "making ${#todo[@]} $width x $height $kind JPEGs for set $set in $data ..." >&2
  # A smooth plasma scaled up, with fine grain: gradients and detail like a photo.
  local picture="-seed 1{} -size $((width / 4))x$((height / 4)) plasma:fractal"
  picture+=" -resize ${width}x${height}! -attenuate 0.4 +noise Gaussian"
  if [ "$kind" = dark ]; then
    picture="-seed 7{} -size ${width}x${height} xc:gray4 -attenuate 0.2 +noise Gaussian"
    picture+=" -fill white -draw 'point 100,200 point 3000,1500'"
  fi
  printf '%s\n' "${todo[@]}" | xargs -P "$(((cores + 3) / 4))" -I{} sh -c '
    convert-im6.q16 '"$picture"' -sampling-factor 4:2:0 -quality 92 "jpg:'"$data/$set"'/{}.tmp" &&
    mv "'"$data/$set"'/{}.tmp" "'"$data/$set"'/{}.jpg"'
}

# script NAME COMMAND...: a small script that runs the command, so that time and taskset see one
# program per run.
script() {
  local name=$1
  shift
  { echo '#!/usr/bin/env bash'; printf '%q ' "$@"; echo; } >"$work/$name"
  chmod +x "$work/$name"
}

# measure COMMAND...: one warm-up, then $runs timed runs; sets seconds (the median), mib (the
# largest peak resident memory of any process of the run, in MiB) and ok (0 when a run failed).
measure() {
  # Earlier tools' output still being flushed to disk would slow this one's writes.
  sync
  ok=1
  "$@" >/dev/null 2>&1 || ok=0
  local times=() peak=0 start end kb
  for _ in $(seq "$runs"); do
    [ "$ok" -eq 1 ] || break
    sync
    start=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1 || ok=0
    end=$EPOCHREALTIME
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')")
    kb=$(tail -n 1 "$work/rss")
    if [ "$kb" -gt "$peak" ]; then peak=$kb; fi
  done
  seconds=0
  if [ ${#times[@]} -gt 0 ]; then
    seconds=$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((${#times[@]} + 1) / 2))p")
  fi
  mib=$((peak / 1024))
  echo "  $* : ${seconds} s, ${mib} MiB$([ "$ok" -eq 1 ] || echo ', failed')" >&2
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# check NAME VALUE LIMIT: one target line.
report=()
check() {
  local verdict=met
  awk -v v="$2" -v l="$3" 'BEGIN { exit !(v <= l) }' || verdict=MISSED
  report+=("$(printf '%-52s %9s (target <= %s) %s' "$1" "$2" "$3" "$verdict")")
}

declare -A all one mem
table=()
extra=()
for set in "${sets[@]}"; do
  case $set in
    L) make_set L 3 6000 4000 ;;
    X) make_set X 16 4000 3000 ;;
    H) make_set H 300 4000 3000 ;;
    *) echo "compare.sh: unknown set $set" >&2; exit 2 ;;
  esac
  inputs=("$data/$set"/*.jpg)
  n=${#inputs[@]}
  script "qm_$set" "$bin" -q -o "$work/qm.bmp" "${inputs[@]}"
  script "im_$set" convert-im6.q16 "${inputs[@]}" -evaluate-sequence mean "$work/im.bmp"
  {
    echo '#!/usr/bin/env bash'
    echo 'set -e'
    printf '%q ' vips sum "${inputs[*]}" "$work/sum.v"
    echo
    printf '%q ' vips linear "$work/sum.v" "$work/vips.ppm" "$(awk -v n="$n" 'BEGIN { print 1 / n }')" 0 --uchar
    echo
  } >"$work/vips_$set"
  chmod +x "$work/vips_$set"
  if [ "$set" = H ]; then
    # 300 pictures of 12 MP at 8 bytes a pixel need about 27 GiB: more than this machine has.
    # ImageMagick gets 8 GiB of address space so that it fails quickly instead of swapping.
    { echo '#!/usr/bin/env bash'; echo 'ulimit -v 8388608'; tail -n 1 "$work/im_$set"; } \
      >"$work/im_${set}_capped"
    chmod +x "$work/im_${set}_capped"
    mv "$work/im_${set}_capped" "$work/im_$set"
  fi

  echo "plain decodes of set $set ..." >&2
  plain_decodes() {
    "$@" --benchmark_format=csv "${inputs[@]}" 2>/dev/null |
      awk -F, '$1 ~ /PlainDecodeAll/ { printf "%.4f", $3 / 1000 }'
  }
  decode=$(plain_decodes "$plain")
  # The one-core runs share core 0 with whatever else runs there: so does their yardstick.
  decode1=$(plain_decodes taskset -c 0 "$plain")

  for tool in qm vips im; do
    echo "timing $tool on set $set ..." >&2
    measure "$work/${tool}_$set"
    key="$set $tool"
    all[$key]=$([ "$ok" -eq 1 ] && echo "$seconds" || echo failed)
    mem[$key]=$([ "$ok" -eq 1 ] && echo "$mib" || echo "-")
    if [ "$tool" = im ] && [ "$set" = H ]; then
      one[$key]="not run"
      continue
    fi
    # One core, and one thread where the tool has a setting for it.
    measure env MAGICK_THREAD_LIMIT=1 VIPS_CONCURRENCY=1 taskset -c 0 "$work/${tool}_$set"
    one[$key]=$([ "$ok" -eq 1 ] && echo "$seconds" || echo failed)
  done
  table+=("$set" "$n" "$decode" "$decode1")

  q=${all[$set qm]}
  case $set in
    L)
      [ "${all[L im]}" != failed ] && check "L: quillmere-mix / ImageMagick wall" "$(ratio "$q" "${all[L im]}")" 0.2
      check "L: quillmere-mix / libvips wall" "$(ratio "$q" "${all[L vips]}")" 0.5
      check "L: peak memory MiB" "${mem[L qm]}" 64
      ;;
    X)
      check "X: quillmere-mix / libvips wall" "$(ratio "$q" "${all[X vips]}")" 0.25
      check "X: peak memory MiB" "${mem[X qm]}" 160
      ;;
    H)
      check "H: quillmere-mix / libvips wall" "$(ratio "$q" "${all[H vips]}")" 0.5
      check "H: peak memory MiB" "${mem[H qm]}" 256
      check "H: wall / (plain decodes / $cores cores)" "$(ratio "$q" "$(ratio "$decode" "$cores")")" 1.15
      # Ten dark frames: as if ten more inputs were decoded, and a little for their median.
      make_set Hd 10 4000 3000 dark
      darks=()
      for d in "$data/Hd"/*.jpg; do darks+=(--dark "$d"); done
      script qm_H_dark "$bin" -q "${darks[@]}" -o "$work/qm.bmp" "${inputs[@]}"
      script qm_H_reject "$bin" -q --reject -o "$work/qm.bmp" "${inputs[@]}"
      echo "timing quillmere-mix with ten darks and with the first look on set H ..." >&2
      measure "$work/qm_H_dark"
      dark_s=$([ "$ok" -eq 1 ] && echo "$seconds" || echo failed)
      dark_mib=$mib
      measure "$work/qm_H_reject"
      reject_s=$([ "$ok" -eq 1 ] && echo "$seconds" || echo failed)
      reject_mib=$mib
      look_s=$("$(dirname "$bin")/bench_first_look" --benchmark_format=csv "${inputs[@]}" 2>/dev/null |
        awk -F, '$1 ~ /FirstLook.*median/ { printf "%.4f", $3 / 1000 }')
      extra+=("H --dark x10" "$dark_s" "$dark_mib" "H --reject" "$reject_s" "$reject_mib"
        "H first look" "$look_s" "-")
      check "H --dark x10: wall / (plain wall x 310 / 300)" "$(ratio "$dark_s" "$(awk -v q="$q" 'BEGIN { print q * 310 / 300 }')")" 1.1
      check "H --dark x10: peak memory MiB" "$dark_mib" 256
      check "H: first look / plain wall" "$(ratio "$look_s" "$q")" 0.10
      check "H --reject: wall / plain wall" "$(ratio "$reject_s" "$q")" 1.15
      ;;
  esac
  check "$set: one-core wall / plain decodes on core 0" "$(ratio "${one[$set qm]}" "$decode1")" 1.3

  [ "$stack" = 1 ] || continue
  # The stacking modes on the same files, right after the mean, all cores.
  for mode in median sigma-clip lighten darken; do
    script "qm_${set}_$mode" "$bin" -q -m "$mode" -o "$work/qm.bmp" "${inputs[@]}"
    echo "timing quillmere-mix -m $mode on set $set ..." >&2
    measure "$work/qm_${set}_$mode"
    key="$set qm $mode"
    all[$key]=$([ "$ok" -eq 1 ] && echo "$seconds" || echo failed)
    mem[$key]=$([ "$ok" -eq 1 ] && echo "$mib" || echo "-")
  done
  cap=""
  [ "$set" = H ] && cap='ulimit -v 8388608'
  { echo '#!/usr/bin/env bash'; echo "$cap"; printf '%q ' vips bandrank "${inputs[*]}" "$work/vips_median.ppm"; echo; } \
    >"$work/vips_${set}_median"
  { echo '#!/usr/bin/env bash'; echo "$cap"
    printf '%q ' convert-im6.q16 "${inputs[@]}" -evaluate-sequence median "$work/im_median.bmp"; echo; } \
    >"$work/im_${set}_median"
  chmod +x "$work/vips_${set}_median" "$work/im_${set}_median"
  for tool in vips im; do
    echo "timing $tool median on set $set ..." >&2
    saved=$runs
    [ "$set" = H ] && runs=$slow_runs
    measure "$work/${tool}_${set}_median"
    runs=$saved
    key="$set $tool median"
    all[$key]=$([ "$ok" -eq 1 ] && echo "$seconds" || echo failed)
    mem[$key]=$([ "$ok" -eq 1 ] && echo "$mib" || echo "-")
  done
  m=${all[$set qm median]}
  case $set in
    X)
      [ "${all[X vips median]}" != failed ] &&
        check "X: median / libvips bandrank median wall" "$(ratio "$m" "${all[X vips median]}")" 0.5
      [ "${all[X im median]}" != failed ] &&
        check "X: median / ImageMagick median wall" "$(ratio "$m" "${all[X im median]}")" 0.05
      check "X: median peak memory MiB" "${mem[X qm median]}" 160
      ;;
    H)
      check "H: median / mean wall" "$(ratio "$m" "$q")" 1.3
      check "H: sigma-clip / mean wall" "$(ratio "${all[H qm sigma-clip]}" "$q")" 1.5
      check "H: lighten / mean wall" "$(ratio "${all[H qm lighten]}" "$q")" 1.05
      check "H: darken / mean wall" "$(ratio "${all[H qm darken]}" "$q")" 1.05
      check "H: median peak memory MiB" "${mem[H qm median]}" 256
      check "H: sigma-clip peak memory MiB" "${mem[H qm sigma-clip]}" 256
      [ "${all[H vips median]}" != failed ] &&
        check "H: median / libvips bandrank median wall" "$(ratio "$m" "${all[H vips median]}")" 0.1
      ;;
  esac
done

printf '\nmedian of %d runs, %d cores\n' "$runs" "$cores"
printf '%-4s %-16s %12s %12s %10s\n' set tool "all cores s" "one core s" "peak MiB"
for ((i = 0; i < ${#table[@]}; i += 4)); do
  set=${table[i]}
  for tool in qm vips im; do
    case $tool in qm) name=quillmere-mix ;; vips) name="libvips" ;; im) name=ImageMagick ;; esac
    key="$set $tool"
    printf '%-4s %-16s %12s %12s %10s\n' "$set" "$name" "${all[$key]}" "${one[$key]}" "${mem[$key]}"
  done
  printf '%-4s %-16s %12s %12s   (%s files, one thread)\n' "$set" "plain decodes" \
    "${table[i + 2]}" "${table[i + 3]}" "${table[i + 1]}"
done
for ((i = 0; i < ${#extra[@]}; i += 3)); do
  printf '%-21s %12s %12s %10s\n' "${extra[i]}" "${extra[i + 1]}" "" "${extra[i + 2]}"
done
if [ "$stack" = 1 ]; then
  printf '\nstacking modes, all cores (other tools on H: %d run)\n' "$slow_runs"
  printf '%-4s %-34s %12s %10s\n' set "tool and mode" "wall s" "peak MiB"
  for ((i = 0; i < ${#table[@]}; i += 4)); do
    set=${table[i]}
    printf '%-4s %-34s %12s %10s\n' "$set" "quillmere-mix mean" "${all[$set qm]}" "${mem[$set qm]}"
    for mode in median sigma-clip lighten darken; do
      printf '%-4s %-34s %12s %10s\n' "$set" "quillmere-mix $mode" "${all[$set qm $mode]}" \
        "${mem[$set qm $mode]}"
    done
    printf '%-4s %-34s %12s %10s\n' "$set" "libvips bandrank median" "${all[$set vips median]}" \
      "${mem[$set vips median]}"
    printf '%-4s %-34s %12s %10s\n' "$set" "ImageMagick median" "${all[$set im median]}" \
      "${mem[$set im median]}"
  done
fi
echo
printf '%s\n' "${report[@]}"
[ "${all[H im]:-}" = failed ] && echo "H: ImageMagick failed for memory, as expected (about 27 GiB needed)"
[ "${all[H im median]:-}" = failed ] &&
  echo "H: ImageMagick's median failed for memory under the 8 GiB cap, as expected"
[ "${all[H vips median]:-}" = failed ] &&
  echo "H: libvips' bandrank median failed under the 8 GiB cap"
exit 0
