#!/usr/bin/env bash
# The Debian package of this build: exactly the installed files, owned by root with the usual
# modes; dependencies that dpkg-shlibdeps found for the program's libraries plus the sound server
# and the fonts, which no linker sees; and no error from lintian.
source "$(dirname "$0")/common.sh"

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack"; }
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$(basename "$deb")" = "belmirra_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "package file named $(basename "$deb")"

# Contents: mode, owner and path of every file (directories aside), against the list.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$scratch/contents"
{
  echo "-rwxr-xr-x root/root ./usr/bin/belmirra"
  for file in applications/$desktop_id.desktop doc/belmirra/changelog.gz doc/belmirra/copyright \
    man/man1/belmirra.1.gz \
    icons/hicolor/scalable/apps/$desktop_id.svg metainfo/$desktop_id.metainfo.xml; do
    echo "-rw-r--r-- root/root ./usr/share/$file"
  done
  for size in "${icon_sizes[@]}"; do
    echo "-rw-r--r-- root/root ./usr/share/icons/hicolor/${size}x${size}/apps/$desktop_id.png"
  done
} | sort >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/contents" >&2 || fail "the package's files (- wanted, + found)"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = belmirra ] || fail "package name $(field Package)"
[ "$(field Version)" = "$version" ] || fail "version $(field Version), not $version"
[ "$(field Section)" = sound ] || fail "section $(field Section)"
depends=$(field Depends)
echo "Depends: $depends"
# One dependency a line, so each wanted one is matched whole.
tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ *$//' >"$scratch/depends"
for wanted in 'pipewire | pulseaudio' fonts-noto-cjk fonts-arphic-ukai; do
  grep -qxF "$wanted" "$scratch/depends" || fail "Depends lacks '$wanted'"
done
# From dpkg-shlibdeps: every library the program links, each with the least version it needs.
for library in libc6 'libstdc\+\+6' libqt6core6 libqt6gui6 libqt6widgets6 libpipewire-0.3-0 libpulse0 \
  libsndfile1 'libavformat[0-9]+' 'libavcodec[0-9]+' 'libswresample[0-9]+' 'libavutil[0-9]+'; do
  grep -qE "^$library \(>= [^)]+\)$" "$scratch/depends" || fail "Depends lacks $library (>= ...)"
done
grep -qxF 'wireplumber | pulseaudio, qt6-wayland' <<<"$(field Recommends)" ||
  fail "Recommends: $(field Recommends)"

# The licence, in the machine-readable form Debian's tools read.
dpkg-deb -x "$deb" "$scratch/unpacked"
copyright=$scratch/unpacked/usr/share/doc/belmirra/copyright
head -n 1 "$copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
grep -qx 'License: GPL-3+' "$copyright" || fail "the copyright file does not say GPL-3+"
grep -q '/usr/share/common-licenses/GPL-3' "$copyright" ||
  fail "the copyright file does not point at the GPL's text on the system"

# The maintainer is whoever the build names (BELMIRRA_MAINTAINER), never a made-up address.
maintainer=$(sed -n 's/^BELMIRRA_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
[ "$(field Maintainer)" = "$maintainer" ] ||
  fail "Maintainer: $(field Maintainer), not BELMIRRA_MAINTAINER ($maintainer)"
! grep -qiE '@([^>]*[.])?(example|invalid|test)([.][^>]*)?>' <<<"$maintainer" ||
  fail "the maintainer's address is made up: $maintainer"
# Left at this machine's account, the address may name a host the world cannot reach; lintian
# rightly calls that an error for a package handed on, not for one built to install here.
suppressed=()
if [ "$(sed -n 's/^BELMIRRA_MAINTAINER_SOURCE:INTERNAL=//p' "$build/CMakeCache.txt")" = account ]; then
  echo "the maintainer is this machine's account ($maintainer): lintian's tags on the address left out"
  suppressed=(--suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog,root-in-contact)
fi
lintian "${suppressed[@]}" "$deb" >"$scratch/lintian" 2>&1 || true
cat "$scratch/lintian"
! grep -q '^E:' "$scratch/lintian" || fail "lintian reports errors"
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, contents, dependencies and lintian as wanted"
