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
grep -q "GPL-3.0-or-later" <(sed -n 's|.*<project_license>\(.*\)</project_license>.*|\1|p' "$metainfo") ||
  fail "the metadata's licence is not GPL-3.0-or-later"

# scripts/run builds one target; an install right after it must find every file it takes from
# the build folder. Each file an install rule takes from here that the build makes must be in
# that target's dependencies, as Ninja has them.
run_target=$(sed -n 's/^run_target=//p' "$(dirname "$0")/../../scripts/common.sh")
[ -n "$run_target" ] || fail "scripts/common.sh names no run_target"
if [ -f "$build/build.ninja" ]; then
  ninja -C "$build" -t graph "$run_target" | sed -n 's/.*label="\([^"]*\)".*/\1/p' | sort -u \
    >"$scratch/run-target-files"
  find "$build" -name cmake_install.cmake -exec grep -ho "\"$build/[^\"]*\"" {} + | tr -d '"' |
    sort -u >"$scratch/installed-from-build"
  checked=0
  while IFS= read -r file; do
    relative=${file#"$build"/}
    # Only what the build makes; configure_file's output is there from the configure on.
    ninja -C "$build" -t query "$relative" >/dev/null 2>&1 || continue
    checked=$((checked + 1))
    grep -qxF "$relative" "$scratch/run-target-files" ||
      fail "$relative is installed, but building $run_target (scripts/run) does not make it"
  done <"$scratch/installed-from-build"
  [ "$checked" -gt 0 ] || fail "found no built file among those installed"
  echo "building $run_target makes all $checked built files the install takes"
fi
echo "installed entry, metadata and ${#icon_sizes[@]} icon sizes valid"
