"""End-to-end tests of real conversions in the real application under Xvfb: a GeoTIFF arrives
through the page event a native drop delivers, "Convert all" converts it with the bundled GDAL,
and its card shows "✓ Done" with the saved path and size; an Esri .tpkx from the corpus is
"✓ Ready" and converts the same way through our own reader. Run by CTest (label "e2e")."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver  # noqa: E402

APP = os.environ.get("OV_APP", "")
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "corpus")


def drop(test, app, path):
    driver.drop_paths(app, [path])


def press_convert_all(test, app):
    button = app.execute(
        "const b = [...document.querySelectorAll('button')].find(b => b.textContent.startsWith('Convert all'));"
        "return b || null;")
    test.assertIsNotNone(button, "no Convert all button")
    app._session("POST", f"/element/{button[driver.ELEMENT_KEY]}/click", {})


class ConvertTest(driver.AppTest):
    scratch_prefix = "ov-e2e-convert-"

    @classmethod
    def prepare(cls):
        if not shutil.which("gdal_create"):
            raise unittest.SkipTest("gdal_create (gdal-bin) is not installed")
        cls.tif = os.path.join(cls.dir, "city.tif")
        driver.make_raster(cls.tif, 256, burn=120)

    def test_drop_convert_all_done(self):
        app = self.app
        drop(self, app, self.tif)
        card = "document.querySelector('li.card[aria-label=\"city.tif\"]')"
        driver.wait_until(app, f"const c = {card}; return c && c.classList.contains('status-queued');")

        # Keep a copy of every event the shell pushes from here on.
        app.record_events()
        # Press "Convert all" as a user would.
        press_convert_all(self, app)

        driver.wait_until(app, f"const c = {card}; return c && c.textContent.includes('\u2713 Done');", timeout=120)
        text = app.execute(f"return {card}.textContent;")
        out = os.path.join(self.dir, "city_cog.tif")
        self.assertTrue(os.path.exists(out), text)
        self.assertIn("Saved \u2192 " + out, text)
        # The card states the output's size.
        self.assertRegex(text, r"\d+(\.\d+)? ?(B|KB|MB|GB|kB)")

        progress = [e["payload"] for e in app.events("convert:progress")]
        self.assertGreaterEqual(len(progress), 2, progress)
        self.assertEqual(progress[0]["stage"], "Writing Cloud-Optimized GeoTIFF")
        self.assertEqual(progress[-1], {"id": progress[0]["id"], "fraction": 1, "stage": "Done"})
        self.assertEqual(sum(1 for p in progress if p["stage"] == "Done"), 1)
        info = subprocess.run(["gdalinfo", "-json", out], check=True, capture_output=True, text=True).stdout
        self.assertIn('"LAYOUT":"COG"', info.replace(" ", ""))



class TpkxTest(driver.AppTest):
    """Debian's GDAL cannot open a .tpkx; our own reader inspects and converts it."""

    scratch_prefix = "ov-e2e-tpkx-"

    @classmethod
    def prepare(cls):
        usa = os.path.join(CORPUS, "tpkx", "Usa.tpkx")
        if not os.path.exists(usa):
            raise unittest.SkipTest(f"the sample corpus is absent ({os.path.normpath(CORPUS)})")
        # A copy: the output is written beside its input, and the corpus is read-only.
        cls.package = os.path.join(cls.dir, "Usa.tpkx")
        shutil.copyfile(usa, cls.package)

    def test_usa_tpkx_is_ready_and_converts(self):
        app = self.app
        drop(self, app, self.package)
        card = "document.querySelector('li.card[aria-label=\"Usa.tpkx\"]')"
        # Accepted at inspection: queued to convert (the window keeps its "\u2713 Ready" badge for
        # files usable as they are), with no error line, its levels and PMTiles on offer.
        driver.wait_until(app, f"const c = {card}; return c && c.classList.contains('status-queued');")
        text = app.execute(f"return {card}.textContent;")
        self.assertIn("6 levels \u00b7 PNG", text)
        self.assertIn("Output: PMTiles", text)
        self.assertIn("Web Mercator (EPSG:3857)", text)
        self.assertIsNone(app.execute(f"return {card}.querySelector('.error-line');"))
        self.assertIn("1 to convert", app.execute("return document.body.textContent;"))

        app.record_events()
        press_convert_all(self, app)
        driver.wait_until(app, f"const c = {card}; return c && c.textContent.includes('\u2713 Done');", timeout=120)
        out = os.path.join(self.dir, "Usa.pmtiles")
        text = app.execute(f"return {card}.textContent;")
        self.assertIn("Saved \u2192 " + out, text)
        with open(out, "rb") as f:
            self.assertEqual(f.read(7), b"PMTiles")
        stages = []
        for p in (e["payload"] for e in app.events("convert:progress")):
            if not stages or stages[-1] != p["stage"]:
                stages.append(p["stage"])
        self.assertEqual(stages, ["Reading Esri tile package (.tpkx)", "Packing PMTiles", "Done"])
        self.assertEqual(sorted(os.listdir(self.dir)), ["Usa.pmtiles", "Usa.tpkx"])


class AssignCrsTest(unittest.TestCase):
    """A point cloud without a coordinate system gets one through the card's search, then
    converts; the input is not changed."""

    @classmethod
    def setUpClass(cls):
        if not APP or not os.path.exists(APP):
            raise unittest.SkipTest("OV_APP does not name the built application")
        source = os.path.join(CORPUS, "las", "py3dtiles_without_rgb.las")
        if not os.path.exists(source):
            raise unittest.SkipTest("sample corpus not found beside the project root")
        cls.dir = tempfile.mkdtemp(prefix="ov-e2e-assign-")
        cls.las = os.path.join(cls.dir, "survey.las")
        shutil.copyfile(source, cls.las)
        with open(cls.las, "rb") as f:
            cls.before = f.read()
        cls.app = driver.start_app(APP)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def click(self, element):
        self.app._session("POST", f"/element/{element[driver.ELEMENT_KEY]}/click", {})

    def test_assign_through_the_search_then_convert(self):
        app = self.app
        drop(self, app, self.las)
        card = "document.querySelector('li.card[aria-label=\"survey.las\"]')"
        assign = driver.wait_until(app, f"const c = {card}; return c && [...c.querySelectorAll('button')]"
                                 ".find(b => b.textContent === 'Assign coordinate system\u2026') || null;")
        self.click(assign)
        search = driver.wait_until(app, f"return {card}.querySelector('input[type=search]');")
        app._session("POST", f"/element/{search[driver.ELEMENT_KEY]}/value", {"text": "utm 33n"})
        first = driver.wait_until(app, f"return {card}.querySelector('.crs-results button');", timeout=30)
        self.assertIn("EPSG:32633", app.execute("return arguments[0].textContent;", first))
        self.click(first)
        driver.wait_until(app, f"const c = {card}; return c && c.classList.contains('status-queued');")
        self.assertIn("WGS 84 / UTM zone 33N \u00b7 near", app.execute(f"return {card}.textContent;"))

        press_convert_all(self, app)
        driver.wait_until(app, f"const c = {card}; return c && c.textContent.includes('\u2713 Done');", timeout=120)
        out = os.path.join(self.dir, "survey.3tz")
        self.assertTrue(os.path.exists(out))
        listing = subprocess.run(["unzip", "-Z1", out], check=True, capture_output=True, text=True).stdout
        names = listing.splitlines()
        self.assertIn("tileset.json", names)
        self.assertTrue(any(n.endswith(".pnts") for n in names), listing)
        self.assertEqual(names[-1], "@3dtilesIndex1@")
        with open(self.las, "rb") as f:
            self.assertEqual(f.read(), self.before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
