#!/usr/bin/env bash
# The installed menu entry, icons and AppStream metadata: each where desktops look for it, valid
# to the tools that read them, and naming one another as they must.
source "$(dirname "$0")/common.sh"

root=$scratch/root
install_into "$root" /usr
share=$root/usr/share

[ -x "$root/usr/bin/belmirra" ] || fail "no program in bin/"

entry=$share/applications/$desktop_id.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
for key in 'Name' 'Name\[zh_CN\]' 'Comment' 'Comment\[zh_CN\]'; do
  grep -q "^$key=." "$entry" || fail "the entry has no $key"
done
grep -qx 'Categories=AudioVideo;Audio;Recorder;.*' "$entry" ||
  fail "the entry is not in the audio recorders' categories"
grep -qx "Icon=$desktop_id" "$entry" || fail "the entry's icon is not $desktop_id"
grep -qx 'Exec=belmirra' "$entry" || fail "the entry does not start bin/belmirra"

metainfo=$share/metainfo/$desktop_id.metainfo.xml
appstreamcli validate --no-net --strict "$metainfo" || fail "appstreamcli validate $metainfo"
# The whole tree: the metadata's launchable entry is there and agrees with it.
appstreamcli validate-tree --no-net --strict "$root" || fail "appstreamcli validate-tree"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
grep -q "<release version=\"$version\"" "$metainfo" ||
  fail "the metadata's newest release is not $version"

icons=$share/icons/hicolor
grep -q '<svg' "$icons/scalable/apps/$desktop_id.svg" || fail "no scalable icon"
for size in "${icon_sizes[@]}"; do
  png=$icons/${size}x${size}/apps/$desktop_id.png
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  [ "$(identify -format '%wx%h %[channels]' "$png")" = "${size}x${size} srgba" ] ||
    fail "$png is $(identify -format '%wx%h %[channels]' "$png"), not ${size}x${size} with alpha"
done
echo "installed entry, metadata and ${#icon_sizes[@]} icon sizes valid"
