"""Small GeoTIFFs made with GDAL for the tests of the built programs."""

import subprocess

# 1200 m x 1200 m in UTM zone 11N (NAD27), the corner at 440720 E, 3751320 N.
UTM_11N = ("EPSG:26711", (440720, 3751320, 441920, 3750120))


def make_raster(path, size=64, burn=90, srs=UTM_11N[0], ullr=UTM_11N[1]):
    """Writes a three-band Byte GeoTIFF of size x size pixels, every pixel `burn`, over the box
    `ullr` (upper-left x, y, lower-right x, y) in `srs`; answers its path."""
    subprocess.run(["gdal_create", "-of", "GTiff", "-outsize", str(size), str(size), "-bands", "3", "-ot", "Byte",
                    "-burn", str(burn), "-a_srs", srs, "-a_ullr", *[str(v) for v in ullr], path],
                   check=True, stdout=subprocess.DEVNULL)
    return path
