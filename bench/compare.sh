#!/usr/bin/env bash
# Times quillmere-mix against ImageMagick 6 and libvips on three sets of photo-like JPEGs, whole
# processes, the median of 5 runs each, on all cores and on one core, with peak memory:
#   L  three 6000 x 4000 JPEGs (quality 92, 4:2:0)
#   X  sixteen 4000 x 3000 JPEGs
#   D  X's JPEGs once made sixteen 16-bit TIFFs (each sample v x 257, Deflate): the mean to a
#      16-bit TIFF beside libvips' sum, linear scale and cast to ushort, beside our own 8-bit
#      run on X's JPEGs, and beside its codec floor: the plain decode of the strips (libtiff's or
#      the row decoder's, the less) and the 16-bit TIFF encode, each on one thread, over the cores;
#      and the same TIFFs uncompressed (set D0), as ImageMagick and libvips write them by default
#   H  three hundred 4000 x 3000 JPEGs (about 1 GB), and with H also:
#      ten 4000 x 3000 dark frames (--dark) and the first look (--reject) of H, and H to an 8-bit
#      and to a 16-bit TIFF (--depth 16)
# and checks the targets, among them against the plain decode of each set (bench_plain_decode)
# and the decode floor: libjpeg-turbo's djpeg on the same files, summed and divided by the cores,
# and the same files decoded by as many djpeg processes at once as there are cores. On X the
# other outputs (PNG, TIFF, WebP) are timed against the BMP run, the PNG's size against libvips'
# default PNG of the same picture, and the CPU time on every core against one thread (-j 1);
# on L the closing fdatasync's share of the wall (strace). T times two 1 x 20,000,000 BMPs
# (tall, narrow pictures) on all cores and on one. On X, H and D (at 16 bits), bench_stream
# tells how much of the pipeline loops' time they waited with nothing ready.
#   bench/compare.sh [path/to/quillmere-mix]     (default: build/bin/quillmere-mix, built if missing)
# The inputs are made once into $QUILLMERE_BENCH_DATA (default ~/.cache/quillmere-bench) and
# kept. Installs imagemagick, libvips-tools, libjpeg-turbo-progs, strace and time with apt-get
# when they are missing; the project itself does not need them. QUILLMERE_BENCH_SETS="L X" runs
# some sets only.
# The stacking modes (median, sigma-clip, lighten, darken) are timed beside the mean on every
# set, with libvips' bandrank median and ImageMagick's -evaluate-sequence median (on H capped
# at 16 and 8 GiB of address space; ImageMagick is expected to fail for memory there);
# QUILLMERE_BENCH_STACK=0 leaves them out. On H the two other tools' medians run
# $QUILLMERE_BENCH_SLOW_RUNS times (default 1: libvips takes minutes there).
# On H, fading trails (--fade) and the frame sequence (--frames, 300 JPEGs at quality 90) are
# timed against the plain maximum, beside ImageMagick's -evaluate-sequence max of all 300 (capped
# at 8 GiB, expected to fail for memory) and 300 runs of our own on the growing prefixes (ten of
# them timed, the rest estimated from their mean); QUILLMERE_BENCH_TRAILS=0 leaves them out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/bin/quillmere-mix}"
plain="$(dirname "$bin")/bench_plain_decode"
stream="$(dirname "$bin")/bench_stream"
data="${QUILLMERE_BENCH_DATA:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmere-bench}"
sets=(${QUILLMERE_BENCH_SETS:-L X D H T})
runs=5
stack=${QUILLMERE_BENCH_STACK:-1}
slow_runs=${QUILLMERE_BENCH_SLOW_RUNS:-1}
trails=${QUILLMERE_BENCH_TRAILS:-1}
cores=$(nproc)

missing=()
command -v convert-im6.q16 >/dev/null || missing+=(imagemagick)
command -v vips >/dev/null || missing+=(libvips-tools)
command -v djpeg >/dev/null || missing+=(libjpeg-turbo-progs)
command -v strace >/dev/null || missing+=(strace)
[ -x /usr/bin/time ] || missing+=(time)
command -v taskset >/dev/null || missing+=(util-linux)
. "$root/bench/tools.sh"
install_missing ${missing[@]+"${missing[@]}"}
if [ ! -x "$bin" ] || [ ! -x "$plain" ] || [ ! -x "$stream" ] ||
  [ ! -x "$(dirname "$bin")/bench_first_look" ]; then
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

# measure COMMAND...: one warm-up, then $runs timed runs; sets seconds (the median), cpu (the
# median user + system seconds), mib (the largest peak resident memory of any process of the
# run, in MiB) and ok (0 when a run failed).
measure() {
  # Earlier tools' output still being flushed to disk would slow this one's writes.
  sync
  ok=1
  "$@" >/dev/null 2>&1 || ok=0
  local times=() cpus=() peak=0 start end kb
  for _ in $(seq "$runs"); do
    [ "$ok" -eq 1 ] || break
    sync
    start=$EPOCHREALTIME
    /usr/bin/time -f '%U %S %M' -o "$work/rss" "$@" >/dev/null 2>&1 || ok=0
    end=$EPOCHREALTIME
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')")
    cpus+=("$(tail -n 1 "$work/rss" | awk '{ printf "%.3f", $1 + $2 }')")
    kb=$(tail -n 1 "$work/rss" | awk '{ print $3 }')
    if [ "$kb" -gt "$peak" ]; then peak=$kb; fi
  done
  seconds=0
  cpu=0
  if [ ${#times[@]} -gt 0 ]; then
    seconds=$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((${#times[@]} + 1) / 2))p")
    cpu=$(printf '%s\n' "${cpus[@]}" | sort -g | sed -n "$(((${#cpus[@]} + 1) / 2))p")
  fi
  mib=$((peak / 1024))
  # The figures as the table shows them: "failed" and "-" for a tool that failed.
  took=$seconds took_mib=$mib
  if [ "$ok" -ne 1 ]; then took=failed took_mib=-; fi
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

# make_tall: two valid 1 x 20,000,000 24-bit BMPs (80 MB each), made once.
make_tall() {
  mkdir -p "$data/T"
  for i in 1 2; do
    [ -s "$data/T/$i.bmp" ] && continue
    python3 - "$data/T/$i.bmp.tmp" "$i" <<'PY'
import struct, sys
w, h = 1, 20000000
rows = 4 * h  # each row 3 bytes, padded to 4
with open(sys.argv[1], "wb") as f:
    f.write(b"BM" + struct.pack("<IHHI", 54 + rows, 0, 0, 54))
    f.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, rows, 2835, 2835, 0, 0))
    block = bytes([int(sys.argv[2]) * 50, 120, 30, 0]) * 100000
    for _ in range(h // 100000):
        f.write(block)
PY
    mv "$data/T/$i.bmp.tmp" "$data/T/$i.bmp"
  done
}

declare -A all one mem cpu1 cpuall floor
table=()
formats=()
extra=()
for set in "${sets[@]}"; do
  if [ "$set" = T ]; then
    make_tall
    script qm_T "$bin" -q -o "$work/qm.bmp" "$data/T/1.bmp" "$data/T/2.bmp"
    echo "timing quillmere-mix on set T ..." >&2
    measure "$work/qm_T"
    all[T qm]=$took
    mem[T qm]=$took_mib
    measure taskset -c 0 "$work/qm_T"
    one[T qm]=$took
    check "T: two 1 x 20,000,000 BMPs, all cores, s" "${all[T qm]}" 2
    check "T: two 1 x 20,000,000 BMPs, one core, s" "${one[T qm]}" 2
    continue
  fi
  if [ "$set" = D ]; then
    make_set X 16 4000 3000
    mkdir -p "$data/D"
    for f in "$data/X"/*.jpg; do
      t="$data/D/$(basename "$f" .jpg).tif"
      [ -s "$t" ] && continue
      vips linear "$f" "$work/d.v" 257 0
      vips cast "$work/d.v" "$data/D/tmp.tif[compression=deflate,predictor=horizontal]" ushort
      mv "$data/D/tmp.tif" "$t"
    done
    deep=("$data/D"/*.tif)
    script qm_D "$bin" -q -o "$work/qm16.tif" "${deep[@]}"
    script qm_D8 "$bin" -q -o "$work/qm8.tif" "$data/X"/*.jpg
    {
      echo '#!/usr/bin/env bash'
      echo 'set -e'
      printf '%q ' vips sum "${deep[*]}" "$work/dsum.v"
      echo
      printf '%q ' vips linear "$work/dsum.v" "$work/dmean.v" "$(awk -v n="${#deep[@]}" 'BEGIN { print 1 / n }')" 0
      echo
      printf '%q ' vips cast "$work/dmean.v" "$work/vips16.tif" ushort
      echo
    } >"$work/vips_D"
    chmod +x "$work/vips_D"
    echo "timing set D (16-bit TIFFs) ..." >&2
    measure "$work/qm_D"
    d16=$seconds d16mem=$mib
    measure "$work/qm_D8"
    d8=$seconds d8mem=$mib
    measure "$work/vips_D"
    dvips=$seconds dvipsmem=$mib
    extra+=("D quillmere-mix 16" "$d16" "$d16mem" "D quillmere-mix X 8" "$d8" "$d8mem"
      "D libvips ushort" "$dvips" "$dvipsmem")
    check "D: 16-bit TIFF mean / libvips wall" "$(ratio "$d16" "$dvips")" 0.25
    check "D: 16-bit TIFF mean / our 8-bit TIFF run on X" "$(ratio "$d16" "$d8")" 1.5
    check "D: peak / our 8-bit run's peak" "$(ratio "$d16mem" "$d8mem")" 2
    # The share of the 16-bit pipeline's time its loops waited with nothing ready.
    dblocked=$("$stream" --benchmark_format=csv --depth=16 "${deep[@]}" 2>/dev/null |
      awk -F, '$1 ~ /StreamMix/ { printf "%.3f", $NF }')
    extra+=("D loops blocked" "$dblocked" "-")
    # The same TIFFs uncompressed, as ImageMagick and libvips write them by default: the part of
    # the run that is not the Deflate codecs'.
    mkdir -p "$data/D0"
    for f in "${deep[@]}"; do
      t="$data/D0/$(basename "$f")"
      [ -s "$t" ] && continue
      vips copy "$f" "$data/D0/tmp.tif[compression=none]"
      mv "$data/D0/tmp.tif" "$t"
    done
    script qm_D0 "$bin" -q -o "$work/qm16.tif" "$data/D0"/*.tif
    measure "$work/qm_D0"
    extra+=("D uncompressed 16" "$seconds" "$mib")
    report+=("$(printf '%-52s %9s (no target; peak %s)' "D uncompressed: 16-bit TIFF mean / 8-bit on X" \
      "$(ratio "$seconds" "$d8")" "$(ratio "$mib" "$d8mem")")")
    # The codec floor at 16 bits: libtiff's plain decode of every file's strips (one thread, and
    # the files spread over every core) and one 16-bit TIFF of that size written by the row
    # encoder (on every core, and on one); the floor is both one-thread times over the cores.
    echo "16-bit codec floor of set D ..." >&2
    pick() {
      awk -F, -v want="$1" '$1 ~ want { printf "%.4f", $3 / 1000; exit }' "$work/deep_floor"
    }
    "$plain" --benchmark_format=csv --depth=16 "${deep[@]}" >"$work/deep_floor" 2>/dev/null
    d_dec1=$(pick 'PlainDecodeAll')
    d_row1=$(pick 'RowDecodeAll')
    d_decall=$(pick 'PlainDecodeCores.*median')
    d_encall=$(pick 'EncodeDeep.*median')
    taskset -c 0 "$plain" --benchmark_format=csv --benchmark_filter=EncodeDeep --depth=16 \
      "${deep[@]}" >"$work/deep_floor" 2>/dev/null
    d_enc1=$(pick 'EncodeDeep.*median')
    # The decode's share: libtiff's own reading or the row decoder's, whichever is less (the row
    # decoder inflates the strips itself).
    d_dec=$(awk -v a="$d_dec1" -v b="$d_row1" 'BEGIN { printf "%.4f", a < b ? a : b }')
    d_floor=$(awk -v d="$d_dec" -v e="$d_enc1" -v c="$cores" 'BEGIN { printf "%.4f", (d + e) / c }')
    extra+=("D libtiff decode, 1 thr" "$d_dec1" "-" "D row decode 16, 1 thr" "$d_row1" "-"
      "D libtiff decode, all" "$d_decall" "-" "D 16-bit encode, 1 thr" "$d_enc1" "-"
      "D 16-bit encode, all" "$d_encall" "-" "D floor (dec+enc)/$cores" "$d_floor" "-")
    report+=("$(printf '%-52s %9s (decode %s s + encode %s s on one thread, over %s cores)' \
      "D: 16-bit TIFF mean / its codec floor" "$(ratio "$d16" "$d_floor")" "$d_dec" "$d_enc1" \
      "$cores")")
    continue
  fi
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

  # The decode floor: djpeg on each file in turn (one process each), and as many at once as
  # there are cores.
  { echo '#!/usr/bin/env bash'; echo 'set -e'
    printf 'for f in'; printf ' %q' "${inputs[@]}"; echo '; do djpeg -outfile /dev/null "$f"; done'
  } >"$work/djpeg_sum_$set"
  { echo '#!/usr/bin/env bash'
    printf 'printf "%%s\\0"'; printf ' %q' "${inputs[@]}"
    echo " | xargs -0 -P $cores -n 1 djpeg -outfile /dev/null"
  } >"$work/djpeg_par_$set"
  chmod +x "$work/djpeg_sum_$set" "$work/djpeg_par_$set"
  echo "djpeg floor of set $set ..." >&2
  measure "$work/djpeg_sum_$set"
  floor[$set sum]=$(ratio "$seconds" "$cores")
  measure "$work/djpeg_par_$set"
  floor[$set par]=$seconds

  for tool in qm vips im; do
    echo "timing $tool on set $set ..." >&2
    measure "$work/${tool}_$set"
    key="$set $tool"
    cpuall[$key]=$cpu
    all[$key]=$took
    mem[$key]=$took_mib
    if [ "$tool" = im ] && [ "$set" = H ]; then
      one[$key]="not run"
      continue
    fi
    # One core, and one thread where the tool has a setting for it.
    measure env MAGICK_THREAD_LIMIT=1 VIPS_CONCURRENCY=1 taskset -c 0 "$work/${tool}_$set"
    one[$key]=$took
  done
  table+=("$set" "$n" "$decode" "$decode1")

  q=${all[$set qm]}
  # Against the floor where it binds: with few inputs each decodes on one core, so the summed
  # floor is out of reach there (the table still prints both).
  [ "$set" = H ] &&
    check "H: wall / (djpeg summed / $cores cores)" "$(ratio "$q" "${floor[H sum]}")" 1.15
  [ "$set" = X ] && check "X: wall / $cores parallel djpeg" "$(ratio "$q" "${floor[X par]}")" 1.25
  # The share of the pipeline's time its loops waited with nothing ready (its own counters).
  if [ "$set" = X ] || [ "$set" = H ]; then
    floor[$set blocked]=$("$stream" --benchmark_format=csv "${inputs[@]}" 2>/dev/null |
      awk -F, '$1 ~ /StreamMix/ { printf "%.3f", $NF }')
    [ "$set" = X ] && check "X: pipeline loops blocked (share of their time)" "${floor[X blocked]}" 0.10
  fi
  if [ "$set" = X ]; then
    # CPU on every core against one thread.
    script qm_X_j1 "$bin" -q -j 1 -o "$work/qm.bmp" "${inputs[@]}"
    echo "timing quillmere-mix -j 1 on set X ..." >&2
    measure "$work/qm_X_j1"
    cpu1[X]=$cpu
    check "X: CPU at -j $cores / CPU at -j 1" "$(ratio "${cpuall[X qm]}" "${cpu1[X]}")" 1.15
    # The other outputs against the BMP run; the PNG's size against libvips' default PNG.
    vips copy "$work/qm.bmp" "$work/vips.png"
    for ext in png tif webp; do
      script "qm_X_$ext" "$bin" -q -o "$work/qm.$ext" "${inputs[@]}"
      echo "timing quillmere-mix -o out.$ext on set X ..." >&2
      measure "$work/qm_X_$ext"
      all[X qm $ext]=$took
      mem[X qm $ext]=$took_mib
      formats+=("$ext")
      check "X: -o out.$ext wall / BMP wall" "$(ratio "${all[X qm $ext]}" "$q")" 1.5
    done
    check "X: PNG bytes / libvips default PNG bytes" \
      "$(ratio "$(stat -c %s "$work/qm.png")" "$(stat -c %s "$work/vips.png")")" 1.0
  fi
  if [ "$set" = L ]; then
    # The closing fdatasync's share: its own time in each of $runs traced runs, the median,
    # against the untraced wall.
    # The rename that follows is timed too: replacing an existing output frees the old file's
    # blocks there.
    syncs=()
    renames=()
    for _ in $(seq "$runs"); do
      sync
      strace -f -T -e trace=fdatasync,rename,renameat,renameat2 -o "$work/strace" "$work/qm_L" \
        >/dev/null 2>&1 || true
      syncs+=("$(grep -o 'fdatasync.*<[0-9.]*>' "$work/strace" | grep -o '[0-9.]*>$' | tr -d '>' |
        awk '{ s += $1 } END { printf "%.4f", s }')")
      renames+=("$(grep -o 'rename.*<[0-9.]*>' "$work/strace" | grep -o '[0-9.]*>$' | tr -d '>' |
        awk '{ s += $1 } END { printf "%.4f", s }')")
    done
    tail_s=$(printf '%s\n' "${syncs[@]}" | sort -g | sed -n "$(((${#syncs[@]} + 1) / 2))p")
    floor[L fdatasync]=$tail_s
    floor[L rename]=$(printf '%s\n' "${renames[@]}" | sort -g | sed -n "$(((${#renames[@]} + 1) / 2))p")
    check "L: closing fdatasync / wall" "$(ratio "$tail_s" "$q")" 0.05
  fi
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
      dark_s=$took
      dark_mib=$mib
      measure "$work/qm_H_reject"
      reject_s=$took
      reject_mib=$mib
      look_s=$("$(dirname "$bin")/bench_first_look" --benchmark_format=csv "${inputs[@]}" 2>/dev/null |
        awk -F, '$1 ~ /FirstLook.*median/ { printf "%.4f", $3 / 1000 }')
      extra+=("H --dark x10" "$dark_s" "$dark_mib" "H --reject" "$reject_s" "$reject_mib"
        "H first look" "$look_s" "-")
      # The same JPEGs to a 16-bit TIFF (the mix at 16 bits, inputs widened) against an 8-bit one.
      script qm_H_tif8 "$bin" -q -o "$work/qm8.tif" "${inputs[@]}"
      script qm_H_tif16 "$bin" -q --depth 16 -o "$work/qm16.tif" "${inputs[@]}"
      echo "timing quillmere-mix on set H to an 8-bit and to a 16-bit TIFF ..." >&2
      measure "$work/qm_H_tif8"
      tif8_s=$seconds tif8_mib=$mib
      measure "$work/qm_H_tif16"
      tif16_s=$seconds tif16_mib=$mib
      extra+=("H -o 8-bit TIFF" "$tif8_s" "$tif8_mib" "H --depth 16 TIFF" "$tif16_s" "$tif16_mib")
      check "H: 16-bit TIFF / 8-bit TIFF wall" "$(ratio "$tif16_s" "$tif8_s")" 1.1
      check "H --dark x10: wall / (plain wall x 310 / 300)" "$(ratio "$dark_s" "$(awk -v q="$q" 'BEGIN { print q * 310 / 300 }')")" 1.1
      check "H --dark x10: peak memory MiB" "$dark_mib" 256
      check "H: first look / plain wall" "$(ratio "$look_s" "$q")" 0.10
      check "H --reject: wall / plain wall" "$(ratio "$reject_s" "$q")" 1.15
      ;;
  esac
  check "$set: one-core wall / plain decodes on core 0" "$(ratio "${one[$set qm]}" "$decode1")" 1.3

  if [ "$set" = H ] && [ "$trails" = 1 ]; then
    # Fading trails and the frame sequence, against the plain maximum of the same files.
    script qm_H_max "$bin" -q -m max -o "$work/qm.bmp" "${inputs[@]}"
    script qm_H_fade "$bin" -q -m max --fade 0.97 -o "$work/qm.bmp" "${inputs[@]}"
    script qm_H_frames "$bin" -q -m max --frames "$work/frames" --frames-only --quality 90 \
      "${inputs[@]}"
    echo "timing -m max, --fade and --frames on set H ..." >&2
    measure "$work/qm_H_max"
    max_s=$seconds
    max_mib=$mib
    measure "$work/qm_H_fade"
    fade_s=$took
    fade_mib=$mib
    measure "$work/qm_H_frames"
    frames_s=$took
    frames_mib=$mib
    rm -rf "$work/frames"
    # One 12 MP JPEG encoded whole, on one thread (the median of five).
    encode_s=$("$(dirname "$bin")/bench_encode" --benchmark_filter='BM_WholeEncoder/jpeg' \
      --benchmark_format=csv "${inputs[0]}" 2>/dev/null |
      awk -F, '$1 ~ /WholeEncoder\/jpeg/ { printf "%.4f", $3 / 1000 }')
    frames_floor=$(awk -v m="$max_s" -v e="$encode_s" -v n="$n" -v c="$cores" \
      'BEGIN { printf "%.4f", m + n * e / c }')
    # The same sequence from ImageMagick would take one run per prefix (hours); one run on all of
    # them, capped at 8 GiB, shows it cannot even hold the stack.
    { echo '#!/usr/bin/env bash'; echo 'ulimit -v 8388608'
      printf '%q ' convert-im6.q16 "${inputs[@]}" -evaluate-sequence max "$work/im_max.bmp"; echo; } \
      >"$work/im_H_max"
    chmod +x "$work/im_H_max"
    saved=$runs
    runs=$slow_runs
    measure "$work/im_H_max"
    runs=$saved
    im_max=$took
    im_max_mib=$took_mib
    # Our own runs on prefixes: ten of them, every n/10 files, timed once each; their mean times n.
    sample=0
    for k in $(seq $((n / 10)) $((n / 10)) "$n"); do
      start=$EPOCHREALTIME
      "$bin" -q -m max --quality 90 -o "$work/prefix.jpg" "${inputs[@]:0:k}" >/dev/null 2>&1
      end=$EPOCHREALTIME
      sample=$(awk -v s="$sample" -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", s + b - a }')
    done
    prefixes_s=$(awk -v s="$sample" -v n="$n" 'BEGIN { printf "%.1f", s / 10 * n }')
    extra+=("H -m max" "$max_s" "$max_mib" "H --fade 0.97" "$fade_s" "$fade_mib"
      "H --frames ($n JPEGs)" "$frames_s" "$frames_mib" "H one JPEG encode" "$encode_s" "-"
      "H IM max, all $n" "$im_max" "$im_max_mib" "H $n prefix runs (est.)" "$prefixes_s" "-")
    check "H --fade: wall / -m max wall" "$(ratio "$fade_s" "$max_s")" 1.05
    check "H --frames: wall / (max wall + $n JPEG encodes / $cores)" \
      "$(ratio "$frames_s" "$frames_floor")" 1.3
    check "H --frames: peak memory MiB" "$frames_mib" 512
  fi

  [ "$stack" = 1 ] || continue
  # The stacking modes on the same files, right after the mean, all cores.
  for mode in median sigma-clip lighten darken; do
    script "qm_${set}_$mode" "$bin" -q -m "$mode" -o "$work/qm.bmp" "${inputs[@]}"
    echo "timing quillmere-mix -m $mode on set $set ..." >&2
    measure "$work/qm_${set}_$mode"
    key="$set qm $mode"
    all[$key]=$took
    mem[$key]=$took_mib
  done
  cap=""
  vcap=""
  # libvips' bandrank needs about 5.5 GiB on H and fails under 8 GiB of address space.
  [ "$set" = H ] && cap='ulimit -v 8388608' && vcap='ulimit -v 16777216'
  { echo '#!/usr/bin/env bash'; echo "$vcap"; printf '%q ' vips bandrank "${inputs[*]}" "$work/vips_median.ppm"; echo; } \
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
    all[$key]=$took
    mem[$key]=$took_mib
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
  printf '%-4s %-16s %12s %12s\n' "$set" "djpeg sum/cores" "${floor[$set sum]}" "-"
  printf '%-4s %-16s %12s %12s\n' "$set" "$cores djpeg" "${floor[$set par]}" "-"
  [ -n "${floor[$set blocked]:-}" ] &&
    printf '%-4s %-16s %12s\n' "$set" "loops blocked" "${floor[$set blocked]}"
  if [ "$set" = X ]; then
    printf '%-4s %-16s %12s %12s   (CPU s: %s on every core, %s at -j 1)\n' X "CPU" "-" "-" \
      "${cpuall[X qm]}" "${cpu1[X]}"
    for ext in "${formats[@]}"; do
      printf '%-4s %-16s %12s %12s %10s\n' X "-o out.$ext" "${all[X qm $ext]}" "-" \
        "${mem[X qm $ext]}"
    done
  fi
  [ "$set" = L ] && printf '%-4s %-16s %12s   (then the rename over the old output: %s s)\n' L \
    "fdatasync" "${floor[L fdatasync]}" "${floor[L rename]}"
done
for ((i = 0; i < ${#extra[@]}; i += 3)); do
  printf '%-21s %12s %12s %10s\n' "${extra[i]}" "${extra[i + 1]}" "" "${extra[i + 2]}"
done
if [ -n "${all[T qm]:-}" ]; then
  printf '%-4s %-16s %12s %12s %10s   (two 1 x 20,000,000 BMPs)\n' T quillmere-mix \
    "${all[T qm]}" "${one[T qm]}" "${mem[T qm]}"
fi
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
[ "${im_max:-}" = failed ] &&
  echo "H: ImageMagick's -evaluate-sequence max failed for memory under the 8 GiB cap, as expected"
[ "${all[H im median]:-}" = failed ] &&
  echo "H: ImageMagick's median failed for memory under the 8 GiB cap, as expected"
[ "${all[H vips median]:-}" = failed ] &&
  echo "H: libvips' bandrank median failed under the 16 GiB cap"
exit 0
