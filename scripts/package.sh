#!/usr/bin/env bash
# Builds the Debian package orvane-tile-converter_{version}_amd64.deb from the build tree
# (BUILD_DIR, build/ by default; built first when it is missing) into OUT_DIR (the project's
# root by default), and prints its path. The version is the project's (CMakeLists.txt);
# Depends is found by dpkg-shlibdeps plus the engines the program runs.
# Needs dpkg-dev and rsvg-convert (scripts/setup.sh installs them); runs as any user.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$(pwd)
build="${BUILD_DIR:-build}"
out="${OUT_DIR:-$root_dir}"
pkg=orvane-tile-converter

[ -f "$build/build.ninja" ] || BUILD_DIR="$build" bash scripts/build.sh
cmake --build "$build" --target orvane-tile-converter orvane-tile-converter-cli pmtiles ov_pmtiles_tile ov_pointcloud ov_icons

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage="$work/root"
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null

# Shipped programs carry no debugging sections.
while IFS= read -r -d '' f; do
  if file -b "$f" | grep -q '^ELF'; then
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "$f"
  fi
done < <(find "$stage/usr/bin" "$stage/usr/lib" -type f -print0)

doc="$stage/usr/share/doc/$pkg"
mkdir -p "$doc"
install -m 0644 packaging/copyright "$doc/copyright"
{
  printf '%s (%s) stable; urgency=medium\n\n' "$pkg" "$version"
  printf '  * Release %s.\n\n' "$version"
  printf ' -- Orvane <support@orvane.com>  %s\n' "$(date -R -d @"${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")"
} | gzip -9n > "$doc/changelog.gz"
gzip -9n "$stage"/usr/share/man/man1/*.1
find "$stage" -type d -exec chmod 0755 {} +

# Libraries the programs link, as Debian packages (dpkg-shlibdeps reads a control file).
mkdir -p "$work/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$pkg" "$pkg" > "$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O \
  root/usr/bin/orvane-tile-converter root/usr/bin/orvane-tile-converter-cli \
  root/usr/lib/$pkg/binaries/pmtiles root/usr/lib/$pkg/binaries/pmtiles-tile.so \
  root/usr/lib/$pkg/py/libov_pointcloud.so 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "dpkg-shlibdeps found no libraries" >&2; exit 1; }

mkdir -p "$stage/DEBIAN"
cat > "$stage/DEBIAN/control" <<EOF
Package: $pkg
Version: $version
Architecture: $arch
Maintainer: Orvane <support@orvane.com>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $shlibs, gdal-bin, python3
Section: science
Priority: optional
Homepage: https://orvane.com/tools/tile-converter
Description: converts rasters, tile packages and point clouds to web-ready files
 Orvane Tile Converter turns geospatial files into tiled, web-ready files on the
 user's own machine; nothing is uploaded. GeoTIFF and COG become Cloud-Optimized
 GeoTIFFs or PMTiles, MBTiles and Esri tile packages become PMTiles, 3D Tiles
 tilesets and LAS/LAZ point clouds become one indexed .3tz archive.
 .
 The package holds the window (orvane-tile-converter) and the same converter for
 terminals and scripts (orvane-tile-converter-cli).
EOF

(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum > DEBIAN/md5sums)
chmod 0644 "$stage/DEBIAN/md5sums"

mkdir -p "$out"
deb="$out/${pkg}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
