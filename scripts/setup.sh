#!/usr/bin/env bash
# Installs everything the project needs on Debian 12 (as root, or with sudo) and the
# interface's npm packages. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libpugixml-dev libsqlite3-dev sqlite3 zlib1g-dev libssl-dev libxxhash-dev
  libgdal-dev libwebp-dev
  libbrotli-dev brotli libspdlog-dev libfmt-dev libproj-dev proj-bin
  gdal-bin python3
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth libxtst-dev x11-utils
  chromium fonts-noto-color-emoji unzip zip webp
  afl++
  dpkg-dev file librsvg2-bin lintian desktop-file-utils appstream xdotool dbus-daemon dbus-bin libglib2.0-bin
)
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# The 3D Tiles validator is not on the npm registry: its build lies beside the project root.
# A writable copy beside its checker (tests/tiles_validator) gets its runtime dependencies from
# its own lock file, without install scripts (they would download binaries); it is made anew
# when the source changes, under a temporary name renamed into place once complete.
validator=tests/tiles_validator/tool
validator_src=../shared/tools/3d-tiles-validator
if [ -f "$validator_src/package-lock.json" ]; then
  if [ ! -d "$validator/node_modules" ] || ! diff -rq "$validator_src" "$validator" -x node_modules >/dev/null 2>&1; then
    staging="$validator.new.$$"
    rm -rf "$staging"
    cp -r "$validator_src" "$staging"
    chmod -R u+w "$staging"
    (cd "$staging" && npm ci --omit=dev --no-audit --no-fund --ignore-scripts --loglevel=error)
    rm -rf "$validator"
    mv "$staging" "$validator"
  fi
else
  echo "setup: no 3D Tiles validator at $validator_src; its checks will be skipped" >&2
fi

# Every npm project of the tree: the interface and the checkers that read our outputs with
# readers we did not write (each keeps its own package.json and package-lock.json).
while IFS= read -r lock; do
  dir=$(dirname "$lock")
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
done < <(find . -name package-lock.json -not -path '*/node_modules/*' -not -path './build*' -not -path "./$validator/*" | sort)
