#!/usr/bin/env bash
# Installs the build into a scratch root with `cmake --install --strip`, checks what landed
# (stripped binaries, icons, a desktop entry and metainfo that their validators accept, the man
# pages), then builds the Debian package with CPack and checks its contents and dependencies,
# and that lintian finds no error and no warning in it.
#   package_test.sh <build folder>
set -euo pipefail
build=$(cd "${1:?usage: package_test.sh <build folder>}" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps file desktop-file-validate appstreamcli lintian; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done
scratch="$build/test-package"
rm -rf "$scratch"
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

expected=(
  usr/bin/quillmere
  usr/bin/quillmere-mix
  usr/share/man/man1/quillmere-mix.1.gz
  usr/share/man/man1/quillmere.1.gz
  usr/share/doc/quillmere/copyright
  usr/share/doc/quillmere/changelog.gz
  usr/share/applications/quillmere.desktop
  usr/share/metainfo/io.github.quillmere.quillmere.metainfo.xml
  usr/share/icons/hicolor/scalable/apps/quillmere.svg
)
for size in 16 32 48 128 256; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/quillmere.png")
done

root="$scratch/root"
cmake --install "$build" --prefix "$root/usr" --strip >/dev/null
for f in "${expected[@]}"; do
  [ -f "$root/$f" ] || fail "cmake --install did not install $f"
done
for bin in quillmere quillmere-mix; do
  file -b "$root/usr/bin/$bin" | grep -q ', stripped' || fail "$bin is not stripped"
done
for size in 16 32 48 128 256; do
  file -b "$root/usr/share/icons/hicolor/${size}x${size}/apps/quillmere.png" |
    grep -q "PNG image data, $size x $size," || fail "the ${size}px icon has another size"
done
out=$(desktop-file-validate "$root/usr/share/applications/quillmere.desktop" 2>&1) ||
  fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
appstreamcli validate --no-net --pedantic \
  "$root/usr/share/metainfo/io.github.quillmere.quillmere.metainfo.xml" >/dev/null 2>&1 ||
  fail "appstreamcli validate: $(appstreamcli validate --no-net --pedantic \
    "$root/usr/share/metainfo/io.github.quillmere.quillmere.metainfo.xml" 2>&1)"
for page in quillmere-mix quillmere; do
  zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH ${page^^} 1" ||
    fail "the man page of $page has no title line"
done

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 ||
  fail "cpack: $(tail -n 20 "$scratch/cpack.log")"
deb=$(ls "$scratch"/pkg/quillmere_*_*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = quillmere ] || fail "package name"
contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for f in "${expected[@]}"; do
  grep -qx "\./$f" <<<"$contents" || fail "the package lacks $f"
done
# Nothing of the build's own: no tests, benchmarks, fuzz targets or static libraries.
if grep -E '_tests$|bench_|fuzz_|\.a$|/include/' <<<"$contents"; then
  fail "the package holds build files"
fi
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for dep in libc6 libstdc++6 libturbojpeg0 libpng16-16 libgif7 libtiff6 libwebp7 libheif1 \
  zlib1g libqt6core6 libqt6gui6 libqt6widgets6; do
  grep -qxF "$dep" <<<"$names" || fail "Depends lacks $dep: $depends"
done

[ "$(dpkg-deb -f "$deb" Recommends)" = xdg-utils ] || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"

# lintian's errors and warnings (its notes, I: and below, are not counted); a lintian that
# cannot run fails too.
if ! lintian --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 ||
  grep -qE '^(E|W):' "$scratch/lintian.log"; then
  cat "$scratch/lintian.log"
  fail "lintian found errors or warnings"
fi

# Unpacked into a scratch root, the command line runs from it.
dpkg-deb -x "$deb" "$scratch/unpacked"
version=$("$scratch/unpacked/usr/bin/quillmere-mix" --version) || fail "the packaged binary fails"
[ "$version" = "quillmere-mix 1.0" ] || fail "the packaged binary says $version"
echo "OK: $(basename "$deb"); Depends: $depends"
