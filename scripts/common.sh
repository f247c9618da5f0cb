# Shared by the scripts (sourced, not run): the Debian packages the project needs, their
# installation, and the CMake configure-and-build step.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Every Debian 12 package the build, the tests, the benchmarks and the program need.
packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libpulse-dev libpipewire-0.3-dev libsndfile1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  pulseaudio pulseaudio-utils pipewire pipewire-pulse pipewire-bin wireplumber dbus-daemon
  sox libsox-fmt-all ffmpeg
  fonts-noto-cjk fonts-arphic-ukai
  xvfb xauth imagemagick xdotool x11-utils openbox
  librsvg2-bin desktop-file-utils appstream dpkg-dev lintian
  python3
)

# Installs whatever is missing; with everything present apt is not touched, so a rerun is fast.
# Not root, it goes through sudo; without sudo it names the missing packages and stops.
install_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      {
        echo "These Debian packages are missing: ${missing[*]}"
        echo "Installing them needs root, and sudo is not installed. Either run this command as"
        echo "root, or install sudo (as root: apt-get install sudo, then add yourself to the sudo"
        echo "group), or install the packages yourself as root:"
        echo "  apt-get install --no-install-recommends ${missing[*]}"
      } >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  echo "installing: ${missing[*]}"
  if ! { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      "${missing[@]}"; }; then
    echo "Could not install: ${missing[*]}. Install them as root, then run this again." >&2
    exit 1
  fi
}

# configure_and_build FOLDER [cmake options...]: configures (when needed) and builds it all.
configure_and_build() {
  local build=$1
  shift
  cmake -S "$root" -B "$build" -G Ninja "$@"
  cmake --build "$build"
}

# What scripts/run builds: the program and everything else `cmake --install` takes from the
# build folder (the icons, the manual page, the changelog), so an install after a run is whole.
run_target=belmirra_installable

# The folder of optimised builds, shared by scripts/run and scripts/bench.
release_build=$root/build/release
release_options=(-DCMAKE_BUILD_TYPE=Release -DBELMIRRA_SANITIZE=OFF -DBELMIRRA_WERROR=OFF
  -DBELMIRRA_TESTS=OFF -DBELMIRRA_BENCH=ON)
