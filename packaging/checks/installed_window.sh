#!/usr/bin/env bash
# The installed program, started under Xvfb as a menu would start it, shows its window with the
# class its menu entry names and, in every size it hands the window manager, the installed icon.
source "$(dirname "$0")/common.sh"

prefix=$scratch/prefix
install_into "" "$prefix"
entry=$prefix/share/applications/$desktop_id.desktop

xvfb= program=
stop_all() {
  local pid
  for pid in $program $xvfb; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap stop_all EXIT
# Xvfb picks a free display and writes its number, so parallel runs never collide.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
[ -s "$scratch/display" ] || { cat "$scratch/xvfb.log" >&2; fail "Xvfb did not start"; }
export DISPLAY=:$(cat "$scratch/display")
export QT_QPA_PLATFORM=xcb XDG_DATA_DIRS=$prefix/share:/usr/share
"$prefix/bin/belmirra" >"$scratch/program.log" 2>&1 &
program=$!

window=$(timeout 60 xdotool search --sync --name '^Orvanta -Tessoly$' | head -1) || true
[ -n "$window" ] || { cat "$scratch/program.log" >&2; fail "no window captioned 'Orvanta -Tessoly'"; }

class=$(xprop -id "$window" WM_CLASS)
[ "$class" = 'WM_CLASS(STRING) = "belmirra", "Belmirra"' ] || fail "window class: $class"
wanted=$(sed -n 's/^StartupWMClass=//p' "$entry")
[ "$wanted" = Belmirra ] || fail "the entry's StartupWMClass is '$wanted', not the window's class"
title=$(xprop -id "$window" _NET_WM_NAME)
[ "$title" = '_NET_WM_NAME(UTF8_STRING) = "Orvanta -Tessoly"' ] || fail "caption: $title"

xprop -id "$window" -len 16777216 -notype 32c _NET_WM_ICON >"$scratch/icon" || fail "no _NET_WM_ICON"
python3 - "$scratch/icon" "$prefix/share/icons/hicolor" "$desktop_id" <<'PYTHON'
# _NET_WM_ICON holds, image after image, a width, a height and that many ARGB pixels (one
# CARDINAL each); every image must be the installed PNG of its size.
import subprocess, sys

prop, icons, desktop_id = sys.argv[1:]
text = open(prop).read()
if "=" not in text:
    sys.exit("FAILED: _NET_WM_ICON is not set: " + text.strip())
values = [int(v) for v in text.split("=", 1)[1].replace("\n", " ").split(",")]
seen, i = [], 0
while i < len(values):
    width, height = values[i], values[i + 1]
    pixels = values[i + 2 : i + 2 + width * height]
    i += 2 + width * height
    png = f"{icons}/{width}x{height}/apps/{desktop_id}.png"
    rgba = subprocess.run(["convert", png, "-depth", "8", "RGBA:-"], check=True,
                          capture_output=True).stdout
    if len(rgba) != 4 * len(pixels):
        sys.exit(f"FAILED: the {width}x{height} window icon is not {png}")
    for n, argb in enumerate(pixels):
        r, g, b, a = rgba[4 * n : 4 * n + 4]
        shown = ((argb >> 16) & 255, (argb >> 8) & 255, argb & 255, argb >> 24)
        # Fully transparent pixels have no colour to compare; Qt's conversion may round by one.
        if abs(shown[3] - a) > 1 or (a and max(abs(x - y) for x, y in zip(shown, (r, g, b))) > 1):
            sys.exit(f"FAILED: the {width}x{height} window icon differs from {png} at pixel {n}")
    seen.append(width)
for size in (16, 24, 32, 48, 64, 128, 256):
    if size not in seen:
        sys.exit(f"FAILED: the window has no {size}x{size} icon (it has {seen})")
print("window icon sizes, each the installed PNG:", " ".join(map(str, sorted(seen))))
PYTHON
echo "installed program's window: class Belmirra, caption 'Orvanta -Tessoly'"
