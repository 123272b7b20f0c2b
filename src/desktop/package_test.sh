#!/bin/sh
# The Debian package end to end: made by cpack from the build folder, installed
# with dpkg into the real paths, its desktop entry and AppStream metadata
# validated, the installed application started on a virtual display until its
# page is served, then the package removed again.
# Usage: package_test.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
id=org.imagecompressor.ImageCompressor
if [ "$(id -u)" != 0 ]; then
  echo "SKIPPED: installing the package needs root" >&2
  exit 77
fi
work=$(mktemp -d)
cleanup() {
  dpkg -r image-compressor >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/pkg/image-compressor_*.deb)
echo "package: $(basename "$deb") ($(du -k "$deb" | cut -f1) kB)"
dpkg-deb -f "$deb" Depends
dpkg -i "$deb"

for f in /usr/bin/image-compressor /usr/bin/shrink /usr/lib/image-compressor/core \
  /usr/lib/image-compressor/tools/cjpeg-mod /usr/lib/image-compressor/tools/gifsicle \
  /usr/share/icons/hicolor/scalable/apps/$id.svg; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "not installed: $f"; exit 1; }
done
# Clean means without hints too: the validator exits 0 on those.
hints=$(desktop-file-validate /usr/share/applications/$id.desktop 2>&1) || { echo "$hints"; exit 1; }
[ -z "$hints" ] || { echo "$hints"; exit 1; }
appstreamcli validate --no-net /usr/share/metainfo/$id.metainfo.xml
grep -q '^MimeType=image/jpeg;image/png;image/gif;inode/directory;$' /usr/share/applications/$id.desktop

# The installed application serves its page (and shrink runs from its tools).
/usr/bin/shrink --version
cat >"$work/app.sh" <<'EOS'
#!/bin/sh
# Runs on the virtual display: starts the installed application, reads its
# output until the line with the page's address, fetches the page, ends it.
set -eu
work=$1
mkfifo "$work/out"
/usr/bin/image-compressor --cache-dir "$work/cache" >"$work/out" 2>&1 &
pid=$!
exec 3<"$work/out"
address=
while IFS= read -r line <&3; do
  echo "$line" >>"$work/app.log"
  case $line in *"page at http://127.0.0.1:"*) address=${line##*page at }; break ;; esac
done
[ -n "$address" ] && curl -sf "$address" >"$work/page.html"
echo "$address" >"$work/address"
kill "$pid"
cat <&3 >>"$work/app.log"
wait "$pid" || true
EOS
chmod +x "$work/app.sh"
"$here/with_display.sh" "$work/app.sh" "$work"
grep -qi '<html' "$work/page.html" || { echo "no page"; cat "$work/app.log"; exit 1; }
echo "installed application served $(wc -c <"$work/page.html") bytes of page at $(cat "$work/address")"
dpkg -r image-compressor
[ ! -e /usr/bin/image-compressor ] || { echo "still installed after dpkg -r"; exit 1; }
echo "package test passed"
