"""End-to-end tests of the previews in the real application under Xvfb: the page reads this
session's outputs through the custom scheme with HTTP range semantics, and nothing else. Run by
CTest (label "e2e")."""

import base64
import os
import shutil
import struct
import subprocess
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver  # noqa: E402

APP = os.environ.get("OV_APP", "")
# Where the screenshots of the previews are kept (CI keeps this folder as an artifact).
SHOTS = os.environ.get("OV_SCREENSHOTS", os.path.join(os.getcwd(), "preview-screenshots"))
CORPUS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "corpus"))


def png_pixels(data):
    """Decodes an 8-bit RGB or RGBA PNG (what the driver's screenshots are): width, height, rows."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, width, height, channels = 8, b"", 0, 0, 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), (depth, colour)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * channels, [], bytearray(width * channels)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = prev[i], prev[i - channels] if i >= channels else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prev = line
    return width, height, rows


# Counts the preview canvas's pixels unlike its most common colour (the page reads its own canvas).
CANVAS_FILL = """
const el = document.querySelector(arguments[0]);
const src = el && el.querySelector('canvas');
if (!src) return null;
const c = document.createElement('canvas'); c.width = src.width; c.height = src.height;
const ctx = c.getContext('2d'); ctx.drawImage(src, 0, 0);
const d = ctx.getImageData(0, 0, c.width, c.height).data, counts = new Map();
for (let i = 0; i < d.length; i += 16) { const k = (d[i] >> 4) * 256 + (d[i + 1] >> 4) * 16 + (d[i + 2] >> 4); counts.set(k, (counts.get(k) || 0) + 1); }
const top = Math.max(...counts.values()), total = d.length / 16;
return [counts.size, (total - top) / total];
"""

# Fetches an address with an optional Range header; answers [status, Content-Range, bytes as codes].
FETCH = """
const [url, range, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
fetch(url, range ? {headers: {Range: range}} : {}).then(async r => {
  const b = new Uint8Array(await r.arrayBuffer());
  done([r.status, r.headers.get('Content-Range'), Array.from(b.slice(0, 64)), b.length]);
}, e => done(['error', String(e), [], 0]));
"""

# Times n reads of 16 KiB ranges through the scheme and n round trips of the bridge that carry
# no data at all (the least any bridge read could cost); answers [scheme ms, bridge ms] per call.
MEASURE = """
const [url, n, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
(async () => {
  let t = performance.now();
  for (let i = 0; i < n; i++) {
    const r = await fetch(url, {headers: {Range: `bytes=${i * 16384}-${i * 16384 + 16383}`}});
    await r.arrayBuffer();
  }
  const scheme = (performance.now() - t) / n;
  t = performance.now();
  for (let i = 0; i < n; i++)
    await window.webkit.messageHandlers.ov.postMessage({kind: 'invoke', cmd: 'cancel_file', args: {id: 'x'}});
  done([scheme, (performance.now() - t) / n]);
})();
"""


class PreviewTest(driver.AppTest):
    scratch_prefix = "ov-e2e-preview-"

    @classmethod
    def prepare(cls):
        cls.tif = os.path.join(cls.dir, "city.tif")
        driver.make_raster(cls.tif, 512, burn=120)
        with open(os.path.join(cls.dir, "secret.txt"), "w") as f:
            f.write("not an output")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.app.wait_for_page()

    def convert(self, path, kind, fmt):
        req = {"id": "p-" + os.path.basename(path), "inputPath": path, "kind": kind, "outputFormat": fmt,
               "outputDir": self.dir, "reproject": False, "minZoom": None, "maxZoom": None,
               "compression": "auto", "outputName": None}
        got = self.app.invoke("convert_file", {"req": req}, timeout=180)
        self.assertIn("ok", got, got)
        return got["ok"]

    def fetch(self, url, range_header=None):
        return self.app.execute_async(FETCH, url, range_header)

    def test_ranges_of_an_output_and_nothing_else(self):
        out = self.convert(self.tif, "geotiff", "cog")
        handle = out["outputHandle"]
        self.assertRegex(handle, r"^[0-9a-f]{32}$")
        size = os.path.getsize(out["outputPath"])
        with open(out["outputPath"], "rb") as f:
            head = list(f.read(16))
        url = f"/_output/{handle}"
        status, content_range, data, n = self.fetch(url, "bytes=0-15")
        self.assertEqual((status, content_range, data, n), (206, f"bytes 0-15/{size}", head, 16))
        status, content_range, _, n = self.fetch(url, "bytes=-10")
        self.assertEqual((status, content_range, n), (206, f"bytes {size - 10}-{size - 1}/{size}", 10))
        status, content_range, _, n = self.fetch(url, f"bytes={size}-")
        self.assertEqual((status, content_range, n), (416, f"bytes */{size}", 0))
        status, _, data, n = self.fetch(url)
        self.assertEqual((status, data[:16], n), (200, head, size))
        status, _, _, n = self.fetch(url, "bytes=oops")
        self.assertEqual((status, n), (200, size))  # a malformed header is ignored
        secret = os.path.join(self.dir, "secret.txt")
        for bad in ["/_output/" + "0" * 32, "/_output/" + secret, "/_output/..%2F..%2F" + secret.lstrip("/"),
                    f"/_output/{handle}/x.json", f"/_output/{handle}/..%2F..%2Fsecret.txt"]:
            status, _, data, n = self.fetch(bad, "bytes=0-")
            self.assertEqual((status, n), (404, 0), bad)
        # Dot segments are resolved by the page's URL rules before any request: what is left
        # is an address of the interface itself, never a file beside the output.
        status, _, data, n = self.fetch(f"/_output/{handle}/../../secret.txt", "bytes=0-")
        self.assertNotEqual(bytes(data[:13]), b"not an output")

        scheme_ms, bridge_ms = self.app.execute_async(MEASURE, url, 24)
        print(f"\n16 KiB range through the scheme: {scheme_ms:.2f} ms; empty bridge round trip: {bridge_ms:.2f} ms",
              file=sys.stderr)


class PreviewWindowTest(driver.AppTest):
    """Each preview in the real window, opened from its done card: WebGL in this WebKitGTK under
    Xvfb, the output read through the custom scheme. A screenshot of each is kept."""

    scratch_prefix = "ov-e2e-previews-"

    @classmethod
    def prepare(cls):
        if not os.path.isdir(CORPUS):
            raise unittest.SkipTest("the sample corpus is not beside the project root")
        # Inputs are copied here: outputs go beside their inputs, never into the corpus.
        cls.raster = os.path.join(cls.dir, "adriatic.tif")
        subprocess.run(["gdal_create", "-q", "-of", "GTiff", "-outsize", "256", "256", "-bands", "3", "-ot", "Byte",
                        "-burn", "200", "-burn", "30", "-burn", "30", "-a_srs", "EPSG:4326", "-a_ullr", "10", "50", "20",
                        "40", cls.raster], check=True)
        cls.raster_cog = os.path.join(cls.dir, "adriatic_m.tif")
        shutil.copy(cls.raster, cls.raster_cog)
        # A COG kept in its own system (degrees): the map shows the back end's warped picture.
        cls.raster_own = os.path.join(cls.dir, "adriatic_own.tif")
        shutil.copy(cls.raster, cls.raster_own)
        cls.vector = shutil.copy(os.path.join(CORPUS, "mbtiles", "mbtileserver_world_cities.mbtiles"), cls.dir)
        cls.cloud = shutil.copy(os.path.join(CORPUS, "laz", "pdal_autzen_trim.laz"), cls.dir)
        cls.tileset = os.path.join(cls.dir, "tools_BatchedColors")
        shutil.copytree(os.path.join(CORPUS, "tileset", "tools_BatchedColors"), cls.tileset)
        os.makedirs(SHOTS, exist_ok=True)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.app.wait_for_page()

    def card(self, name):
        return f"document.querySelector('li.card[aria-label=\"{name}\"]')"

    def select(self, name, label, value):
        self.app.execute(
            f"const c = {self.card(name)};"
            "const l = [...c.querySelectorAll('label')].find(l => l.textContent.trim() === arguments[0]);"
            "const s = document.getElementById(l.htmlFor);"
            "s.value = arguments[1]; s.dispatchEvent(new Event('change', {bubbles: true}));", label, value)

    def test_every_preview_in_the_window(self):
        app = self.app
        paths = [self.raster, self.raster_cog, self.raster_own, self.vector, self.cloud, self.tileset]
        driver.drop_paths(app, paths)
        names = [os.path.basename(p) for p in paths]
        for n in names:
            driver.wait_until(app, f"const c = {self.card(n)}; return c && c.classList.contains('status-queued');")
        self.select("adriatic.tif", "Output", "pmtiles")
        self.select("adriatic_m.tif", "Output CRS", "webmercator")
        app.execute("[...document.querySelectorAll('button')].find(b => b.textContent.startsWith('Convert all')).click();")
        for n in names:
            driver.wait_until(app, f"const c = {self.card(n)}; return c && c.textContent.includes('\u2713 Done');", 180)

        shots = {}
        for n, testid, shot in [("adriatic.tif", "preview-map", "raster-pmtiles"), ("adriatic_m.tif", "preview-map", "raster-cog"),
                                ("adriatic_own.tif", "preview-map", "raster-cog-own-system"),
                                ("mbtileserver_world_cities.mbtiles", "preview-map", "vector-pmtiles"),
                                ("pdal_autzen_trim.laz", "preview-3d", "pointcloud-3tz"),
                                ("tools_BatchedColors", "preview-3d", "tileset-3tz")]:
            app.execute(f"{self.card(n)}.querySelector('button[aria-label=\"Preview {n}\"]').click();")
            sel = f'[data-testid="{testid}"]'
            state = driver.wait_until(
                app, f"const e = document.querySelector('{sel}'); return e && e.dataset.state;", 90)
            self.assertEqual(state, "ready", n)
            time.sleep(0.5)
            distinct, covered = app.execute(CANVAS_FILL, sel)
            self.assertGreater(distinct, 3, n)
            self.assertGreater(covered, 0.005, n)  # something besides the background is drawn
            png = base64.b64decode(app._session("GET", "/screenshot"))
            path = os.path.join(SHOTS, f"preview-{shot}.png")
            with open(path, "wb") as f:
                f.write(png)
            width, height, rows = png_pixels(png)
            # The screenshot itself is not blank below the preview's title bar.
            seen = {rows[y][x] for y in range(height // 8, height, 7) for x in range(0, width, 7)}
            self.assertGreater(len(seen), 8, f"{path} looks blank")
            shots[shot] = path
            # Escape returns to the queue, which is still there.
            app._session("POST", "/actions", {"actions": [{"type": "key", "id": "k", "actions": [
                {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
            driver.wait_until(app, "return !document.querySelector('.preview');")
            self.assertEqual(app.execute("return document.querySelectorAll('li.card').length;"), len(names))
        print("\npreview screenshots: " + ", ".join(sorted(shots.values())), file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
