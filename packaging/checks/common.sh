# Shared by the install and package checks (sourced): a scratch folder removed on exit, a
# failure that says what was wrong, and the names the installed files go by.
set -euo pipefail

build=${1:?usage: $0 BUILD_FOLDER}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/belmirra-check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

desktop_id=org.belmirra.Belmirra
# Every size hicolor has a folder for that desktops look in, in pixels.
icon_sizes=(16 22 24 32 48 64 128 256 512)

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# install_into DESTDIR PREFIX: what `cmake --install` of this build puts under DESTDIR/PREFIX.
install_into() {
  DESTDIR=$1 cmake --install "$build" --prefix "$2" >"$scratch/install.log" ||
    { cat "$scratch/install.log" >&2; fail "cmake --install"; }
}
