"""Outputs checked with readers we did not write: PMTiles zoom ranges through the `pmtiles` npm
reader, nodata as transparency in the decoded WebP tiles (dwebp), every COG compression through
GDAL's COG validator, every point cloud of the corpus through the 3D Tiles validator, and the CLI's
refusal to replace an output. Uses the sample corpus beside
the project's root and skips, saying so, without it. Run by CTest with OV_CLI set."""

import collections
import concurrent.futures
import glob
import hashlib
import json
import math
import os
import shutil
import subprocess
import tempfile
import unittest

import numpy
from numpy.lib.stride_tricks import sliding_window_view

CLI = os.environ.get("OV_CLI", "")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORPUS = os.path.join(os.path.dirname(ROOT), "shared", "corpus")
CHECK = os.path.join(ROOT, "tests", "pmtiles_check")
VALIDATOR = "/usr/share/doc/python3-gdal/examples/validate_cloud_optimized_geotiff.py"
TILES_VALIDATOR = os.path.join(ROOT, "tests", "tiles_validator", "validate.mjs")


def corpus(*parts):
    return os.path.join(CORPUS, *parts)


def dump(archive):
    """Header, metadata and tiles of an archive as the reference reader sees them."""
    out = subprocess.run(["node", os.path.join(CHECK, "dump.mjs"), archive], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def levels(dumped):
    return dict(sorted(collections.Counter(t[0] for t in dumped["tiles"]).items()))


class OutputsTest(unittest.TestCase):
    def setUp(self):
        if not CLI or not os.path.exists(CLI):
            self.skipTest("OV_CLI does not name the built program")
        if not os.path.isdir(CORPUS):
            self.skipTest("sample corpus not found beside the project root")
        self.dir = tempfile.mkdtemp(prefix="ov-outputs-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def convert(self, *args):
        return subprocess.run([CLI, "convert", "--json", "--out", self.dir, *args], capture_output=True, text=True,
                              timeout=280)

    def converted(self, *args):
        r = self.convert(*args)
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        return json.loads(r.stdout.splitlines()[-1])["outputPath"]

    def need_reader(self):
        if not os.path.isdir(os.path.join(CHECK, "node_modules", "pmtiles")) or not shutil.which("node"):
            self.skipTest("tests/pmtiles_check needs `npm ci` (scripts/setup.sh) and node")

    def test_zoom_ranges_give_exactly_those_levels(self):
        self.need_reader()
        # Levels each input gives with no range chosen, read once per input.
        cases = [
            # input, chosen range, whether levels above the input's own are made (rasters only)
            (("geotiff", "rasterio_RGB.byte.tif"), (0, 8)),
            (("geotiff", "rasterio_RGB.byte.tif"), (5, 11)),
            (("geotiff", "rasterio_RGB.byte.tif"), (9, 9)),
            (("geotiff", "rasterio_world.byte.tif"), (0, 3)),
            (("tpk", "ecoregions.tpk"), (1, 2)),
            (("tpk", "states_filled.tpk"), (0, 1)),
            (("tpkx", "Usa.tpkx"), (2, 4)),
            (("mbtiles", "mbtileserver_geography-class-png.mbtiles"), (1, 1)),
            (("mbtiles", "nodembtiles_plain_3.mbtiles"), (5, 6)),
        ]
        full = {}
        for parts, (lo, hi) in cases:
            with self.subTest(input=parts[1], zoom=(lo, hi)):
                src = corpus(*parts)
                if parts not in full and parts[0] != "geotiff":
                    d = dump(self.converted(src, "--format", "pmtiles"))
                    full[parts] = levels(d)
                    os.remove(os.path.join(self.dir, os.path.splitext(parts[1])[0] + ".pmtiles"))
                out = self.converted(src, "--format", "pmtiles", "--min-zoom", str(lo), "--max-zoom", str(hi))
                d = dump(out)
                got = levels(d)
                h, meta = d["header"], d["metadata"]
                self.assertEqual((h["minZoom"], h["maxZoom"]), (lo, hi))
                self.assertEqual((meta["minzoom"], meta["maxzoom"]), (str(lo), str(hi)))
                self.assertEqual(list(got), list(range(lo, hi + 1)))
                if parts[0] == "geotiff":
                    # Every level covers the raster: no more tiles than its bounds touch, at least one.
                    for z, n in got.items():
                        k = 2 ** z
                        x0, x1 = [int((lon + 180) / 360 * k) for lon in (h["minLon"], h["maxLon"] - 1e-9)]
                        ty = lambda lat: int((1 - math.asinh(math.tan(math.radians(lat))) / math.pi) / 2 * k)
                        y0, y1 = ty(h["maxLat"] - 1e-9), ty(h["minLat"])
                        self.assertTrue(0 < n <= (x1 - x0 + 1) * (y1 - y0 + 1), (z, n))
                    self.assertEqual(meta["name"], os.path.splitext(parts[1])[0])
                else:
                    # A package's own tiles at the chosen levels, nothing invented.
                    self.assertEqual(got, {z: n for z, n in full[parts].items() if lo <= z <= hi})
                self.assertNotIn("tmp", meta.get("name", "") + meta.get("description", ""))
                os.remove(out)

    def test_inspection_tells_the_levels_a_raster_gets_without_a_range(self):
        self.need_reader()
        for name in ["rasterio_RGB.byte.tif", "rasterio_world.byte.tif", "rasterio_cogeo.tif"]:
            with self.subTest(input=name):
                src = corpus("geotiff", name)
                r = subprocess.run([CLI, "inspect", "--json", src], capture_output=True, text=True, check=True)
                res = json.loads(r.stdout)["result"]
                h = dump(self.converted(src, "--format", "pmtiles"))["header"]
                self.assertEqual((res["minZoomFloor"], res["nativeMaxZoom"]), (h["minZoom"], h["maxZoom"]))

    def test_a_range_above_a_package_is_refused_and_leaves_nothing(self):
        r = self.convert(corpus("tpk", "ecoregions.tpk"), "--format", "pmtiles", "--min-zoom", "12", "--max-zoom", "14")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no tiles in zoom levels 12 to 14", r.stderr + r.stdout)
        self.assertEqual(os.listdir(self.dir), [])

    def test_nodata_is_transparent_in_the_tiles(self):
        self.need_reader()
        if not shutil.which("dwebp"):
            self.skipTest("dwebp (Debian package webp) is not installed")
        src = corpus("geotiff", "rasterio_RGB.byte.tif")
        out = self.converted(src, "--format", "pmtiles")
        tiles = os.path.join(self.dir, "tiles")
        os.mkdir(tiles)
        top = dump(out)["header"]["maxZoom"]
        subprocess.run(["node", os.path.join(CHECK, "tiles.mjs"), out, str(top), tiles], check=True, capture_output=True)
        # Where the source is nodata or outside it, by GDAL itself: the source warped onto each
        # tile's extent with an alpha band, nearest neighbour.
        checked = {"clear": 0, "opaque": 0}
        for name in sorted(os.listdir(tiles)):
            z, x, y = map(int, name.split("-"))
            pam = subprocess.run(["dwebp", "-pam", "-o", "-", os.path.join(tiles, name)], capture_output=True,
                                 check=True).stdout
            head, body = pam.split(b"ENDHDR\n", 1)
            self.assertIn(b"DEPTH 4", head, "the tile has an alpha channel")
            alpha = body[3::4]
            world = 20037508.342789244
            size = 2 * world / 2 ** z
            x0, y1 = -world + x * size, world - y * size
            ref = os.path.join(self.dir, f"ref-{name}.tif")
            subprocess.run(["gdalwarp", "-q", "-t_srs", "EPSG:3857", "-te", repr(x0), repr(y1 - size), repr(x0 + size),
                            repr(y1), "-ts", "256", "256", "-r", "near", "-dstalpha", "-overwrite", src, ref],
                           check=True)
            subprocess.run(["gdal_translate", "-q", "-b", "4", "-of", "ENVI", ref, ref + ".a"], check=True)
            with open(ref + ".a", "rb") as f:
                expect = f.read()
            # Away from the edge of the data (where resampling blends), by the 9 x 9 pixels around.
            got = numpy.frombuffer(alpha, dtype=numpy.uint8).reshape(256, 256)[4:252, 4:252]
            win = sliding_window_view(numpy.frombuffer(expect, dtype=numpy.uint8).reshape(256, 256), (9, 9))
            clear, opaque = win.max(axis=(2, 3)) == 0, win.min(axis=(2, 3)) == 255
            self.assertTrue((got[clear] == 0).all(), name)
            self.assertTrue((got[opaque] == 255).all(), name)
            checked["clear"] += int(clear.sum())
            checked["opaque"] += int(opaque.sum())
        # The scene's nodata collar and its image were both seen.
        self.assertGreater(checked["clear"], 10000)
        self.assertGreater(checked["opaque"], 10000)

    def test_every_cog_compression_is_valid_and_reported(self):
        if not os.path.exists(VALIDATOR):
            self.skipTest("GDAL's COG validator is not installed (python3-gdal examples)")
        src = corpus("geotiff", "rasterio_RGB.byte.tif")
        for choice, reported in [("deflate", "DEFLATE"), ("jpeg", "JPEG"), ("webp", "WEBP"), ("zstd", "ZSTD"),
                                 ("auto", "DEFLATE")]:
            with self.subTest(compression=choice):
                out = self.converted(src, "--format", "cog", "--compression", choice)
                v = subprocess.run(["/usr/bin/python3", VALIDATOR, out], capture_output=True, text=True)
                self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
                self.assertIn("is a valid cloud optimized GeoTIFF", v.stdout)
                info = json.loads(subprocess.run(["gdalinfo", "-json", out], capture_output=True, text=True,
                                                 check=True).stdout)
                self.assertIn(reported, info["metadata"]["IMAGE_STRUCTURE"]["COMPRESSION"])
                # The nodata value stays as the input has it.
                self.assertEqual([b.get("noDataValue") for b in info["bands"]], [0, 0, 0])
                os.remove(out)

    def test_auto_keeps_a_jpeg_photo_small_and_data_lossless(self):
        photo = corpus("geotiff", "rasterio_cogeo.tif")
        out = self.converted(photo, "--format", "cog")
        self.assertLessEqual(os.path.getsize(out), 1.5 * os.path.getsize(photo))
        info = json.loads(subprocess.run(["gdalinfo", "-json", out], capture_output=True, text=True, check=True).stdout)
        self.assertEqual(info["metadata"]["IMAGE_STRUCTURE"]["COMPRESSION"], "YCbCr JPEG")
        self.assertEqual(info["bands"][0]["mask"]["flags"], ["PER_DATASET"])  # the mask is kept
        floats = corpus("geotiff", "rasterio_float.tif")
        # A data raster gets no lossy compression from Auto, and a lossy choice is refused clearly.
        tif = os.path.join(self.dir, "elevation.tif")
        subprocess.run(["gdal_translate", "-q", "-a_srs", "EPSG:32618", floats, tif], check=True)
        info = json.loads(subprocess.run(["gdalinfo", "-json", self.converted(tif, "--format", "cog")],
                                         capture_output=True, text=True, check=True).stdout)
        self.assertEqual(info["metadata"]["IMAGE_STRUCTURE"]["COMPRESSION"], "DEFLATE")
        self.assertEqual(info["metadata"]["IMAGE_STRUCTURE"]["PREDICTOR"], "3")
        r = self.convert(tif, "--format", "cog", "--compression", "jpeg", "--overwrite")
        self.assertEqual(r.returncode, 1)
        self.assertIn("JPEG compression needs 8-bit grey or colour bands", r.stdout + r.stderr)

    def test_every_corpus_point_cloud_passes_the_3d_tiles_validator(self):
        if not shutil.which("node"):
            self.skipTest("node is not installed")
        inputs = sorted(glob.glob(corpus("las", "*.las")) + glob.glob(corpus("laz", "*.laz")))

        def one(path):
            out = os.path.join(self.dir, os.path.basename(path))
            os.mkdir(out)
            r = subprocess.run([CLI, "convert", "--json", "--out", out, path, "--format", "3tz"], capture_output=True,
                               text=True, timeout=280)
            return path, out, r

        outputs = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            for path, out, r in pool.map(one, inputs):
                if r.returncode == 0:
                    outputs.append(json.loads(r.stdout.splitlines()[-1])["outputPath"])
                    continue
                # A cloud the program refuses says why and leaves nothing behind.
                self.assertEqual(r.returncode, 1, path + ": " + r.stderr)
                self.assertTrue(json.loads(r.stdout.splitlines()[-1])["error"], path)
                self.assertEqual(os.listdir(out), [], path)
        self.assertGreater(len(outputs), len(inputs) // 2)
        r = subprocess.run(["node", TILES_VALIDATOR, *outputs], capture_output=True, text=True, timeout=280)
        print(r.stdout.splitlines()[-1] if r.stdout else r.stderr)
        if r.returncode == 0 and r.stdout.startswith("SKIPPED"):
            self.skipTest(r.stdout.strip())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Validated %d tilesets: 0 with errors" % len(outputs), r.stdout)

    def test_corpus_tilesets_packed_to_3tz_gain_no_validator_error(self):
        # Some samples carry errors of their own (a missing refine, misaligned binaries): the
        # .3tz must have exactly the errors of its source, none added by packing.
        if not shutil.which("node"):
            self.skipTest("node is not installed")
        folders = sorted(d for d in glob.glob(corpus("tileset", "*")) if os.path.isfile(os.path.join(d, "tileset.json")))
        outputs = []
        for d in folders:
            out = os.path.join(self.dir, os.path.basename(d))
            os.mkdir(out)
            r = subprocess.run([CLI, "convert", "--json", "--out", out, d, "--format", "3tz"], capture_output=True,
                               text=True, timeout=280)
            self.assertEqual(r.returncode, 0, d + ": " + r.stdout + r.stderr)
            outputs.append(json.loads(r.stdout.splitlines()[-1])["outputPath"])
        sources = [os.path.join(d, "tileset.json") for d in folders]
        r = subprocess.run(["node", TILES_VALIDATOR, "--json", *sources, *outputs], capture_output=True, text=True,
                           timeout=280)
        if r.returncode == 0 and r.stdout.startswith("SKIPPED"):
            self.skipTest(r.stdout.strip())
        print(r.stdout.splitlines()[-1])
        reports = {j["path"]: j for j in (json.loads(l) for l in r.stdout.splitlines() if l.startswith("{"))}
        self.assertEqual(len(reports), 2 * len(folders), r.stdout + r.stderr)
        for source, output in zip(sources, outputs):
            with self.subTest(tileset=os.path.basename(os.path.dirname(source))):
                self.assertEqual(sorted(reports[output]["errors"]), sorted(reports[source]["errors"]))

    def test_existing_outputs_are_refused_and_same_names_numbered(self):
        a, b = os.path.join(self.dir, "a"), os.path.join(self.dir, "b")
        out = os.path.join(self.dir, "out")
        for d in (a, b, out):
            os.mkdir(d)
        for d in (a, b):
            subprocess.run(["gdal_create", "-q", "-of", "GTiff", "-outsize", "32", "32", "-bands", "3", "-burn", "7",
                            "-a_srs", "EPSG:4326", "-a_ullr", "10", "50", "11", "49", os.path.join(d, "city.tif")],
                           check=True)
        # Two inputs of one run with the same output name: two outputs, the later numbered.
        r = subprocess.run([CLI, "convert", os.path.join(a, "city.tif"), os.path.join(b, "city.tif"), "--out", out],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["city_cog (2).tif", "city_cog.tif"])
        # Again: refused, one line, the earlier output byte for byte as it was.
        first = os.path.join(out, "city_cog.tif")
        with open(first, "rb") as f:
            before = hashlib.sha256(f.read()).hexdigest()
        r = subprocess.run([CLI, "convert", os.path.join(a, "city.tif"), "--out", out], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.strip().count("\n"), 0, r.stderr)
        self.assertIn("already exists; it is kept (--overwrite replaces it)", r.stderr)
        with open(first, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), before)
        self.assertEqual(sorted(os.listdir(out)), ["city_cog (2).tif", "city_cog.tif"])
        # With --overwrite it is replaced.
        r = subprocess.run([CLI, "convert", os.path.join(a, "city.tif"), "--out", out, "--overwrite"],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
