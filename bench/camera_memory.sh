#!/usr/bin/env bash
# Peak memory of quillmere-mix on three camera-like photos: 4000 x 3000 JPEGs (quality 92, 4:2:0)
# carrying an ICC profile (Adobe RGB (1998), as ghostscript ships it), mixed to BMP, PNG, JPEG at
# quality 80, TIFF and WebP. Whole-process peak resident memory, the median of 5 runs each, and
# each output's peak over the BMP run's (target: PNG, JPEG and TIFF within 1.2 x). Then checks
# the outputs: the profile is in every one but the BMP, and the PNG and TIFF pixels are the BMP's
# (the JPEG's within its own rounding).
#   bench/camera_memory.sh [path/to/quillmere-mix]   (default: build/bin/quillmere-mix)
# The photos are made once into $QUILLMERE_BENCH_DATA/camera (default ~/.cache/quillmere-bench)
# and kept. Installs imagemagick, libgs-common (the profile) and time with apt-get when missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/bin/quillmere-mix}"
data="${QUILLMERE_BENCH_DATA:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmere-bench}/camera"
profile=/usr/share/color/icc/ghostscript/a98.icc
runs=5

missing=()
command -v convert-im6.q16 >/dev/null || missing+=(imagemagick)
[ -r "$profile" ] || missing+=(libgs-common)
[ -x /usr/bin/time ] || missing+=(time)
. "$root/bench/tools.sh"
install_missing ${missing[@]+"${missing[@]}"}
[ -x "$bin" ] || "$root/scripts/build" >/dev/null

mkdir -p "$data"
for i in 1 2 3; do
  [ -s "$data/$i.jpg" ] && continue
  echo "making $data/$i.jpg ..." >&2
  # A smooth plasma scaled up, with fine grain: gradients and detail like a photo.
  convert-im6.q16 -seed "$i" -size 1000x750 plasma:fractal -resize '4000x3000!' \
    -attenuate 0.4 +noise Gaussian -profile "$profile" -sampling-factor 4:2:0 -quality 92 \
    "jpg:$data/$i.tmp"
  mv "$data/$i.tmp" "$data/$i.jpg"
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# peak OUTPUT [OPTION]...: the median of the runs' peak resident memory, in KiB.
peak() {
  local out=$1
  shift
  local peaks=()
  for _ in $(seq "$runs"); do
    peaks+=("$(/usr/bin/time -f %M "$bin" -q "$@" -o "$work/$out" \
      "$data/1.jpg" "$data/2.jpg" "$data/3.jpg" 2>&1 >/dev/null | tail -n 1)")
  done
  printf '%s\n' "${peaks[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

echo "quillmere-mix, three 4000 x 3000 JPEGs with an ICC profile, $(nproc) cores; peak RSS," \
  "median of $runs:"
printf '%-10s %10s %8s\n' output "peak MiB" "x BMP"
bmp=$(peak out.bmp)
status=0
for row in "BMP out.bmp" "PNG out.png" "JPEG-q80 out.jpg --quality 80" "TIFF out.tif" \
  "WebP out.webp"; do
  set -- $row
  name=$1 out=$2
  shift 2
  if [ "$name" = BMP ]; then kib=$bmp; else kib=$(peak "$out" "$@"); fi
  ratio=$(awk -v a="$kib" -v b="$bmp" 'BEGIN { printf "%.2f", a / b }')
  verdict=""
  case $name in
    PNG | JPEG-q80 | TIFF)
      if awk -v r="$ratio" 'BEGIN { exit !(r <= 1.2) }'; then verdict="ok"; else
        verdict="ABOVE 1.2 x"
        status=1
      fi
      ;;
  esac
  printf '%-10s %10.1f %8s %s\n' "$name" "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')" \
    "$ratio" "$verdict"
done

# The outputs of the last runs: the profile, and the pixels against the BMP's.
for out in out.png out.jpg out.tif out.webp; do
  if convert-im6.q16 "$work/$out" "icc:$work/got.icc" 2>/dev/null && cmp -s "$profile" "$work/got.icc"
  then
    echo "$out: carries the profile"
  else
    echo "$out: PROFILE MISSING"
    status=1
  fi
done
for out in out.png out.tif; do
  differ=$(compare -metric AE "$work/out.bmp" "$work/$out" null: 2>&1 || true)
  if [ "$differ" = 0 ]; then echo "$out: the BMP's pixels"; else
    echo "$out: $differ PIXELS DIFFER from the BMP's"
    status=1
  fi
done
echo "out.jpg at quality 80 against the BMP: PSNR $(compare -metric PSNR "$work/out.bmp" \
  "$work/out.jpg" null: 2>&1 || true) dB"
exit $status
