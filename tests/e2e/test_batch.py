"""End-to-end test of batch work in the real application under Xvfb with the real engines: twenty
corpus files and one large raster are dropped, "Apply to all" turns every raster to PMTiles,
"Convert all" runs, and "Cancel all" during the fifth job leaves no engine and no scratch behind,
keeping the rest queued or clearing them as chosen. Run by CTest (label "e2e")."""

import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver  # noqa: E402

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "corpus")

# Four rasters that convert, the large one, then sixteen more inputs of every kind.
FIRST = ["geotiff/rasterio_byte.tif", "geotiff/rasterio_world.byte.tif", "geotiff/rasterio_alpha.tif",
         "geotiff/chai2010_cea.tif"]
REST = ["geotiff/rasterio_float.tif", "geotiff/rasterio_rotated.tif", "geotiff/rasterio_RGB.byte.tif",
        "geotiff/large_image_rgba_geotiff.tiff", "geotiff/pdal_autzen-height.tif", "geotiff/rasterio_cogeo.tif",
        "geotiff/chai2010_tp_image0.tif", "las/pdal_simple.las", "las/pdal_autzen-bmx-2010.las",
        "las/py3dtiles_with_srs_3950.las", "las/laspy_simple1_3.las", "las/pdal_epsg_4326.las",
        "3tz/tilesetA.3tz", "3tz/basicProcessing.3tz", "las/lazperf_point10.las", "las/opens2_1.2_4.las"]


class BatchTest(driver.AppTest):
    scratch_prefix = "ov-e2e-batch-"

    @classmethod
    def prepare(cls):
        if not os.path.isdir(CORPUS):
            raise unittest.SkipTest(f"the sample corpus is absent ({os.path.normpath(CORPUS)})")
        # Copies: outputs are written beside their inputs, and the corpus is read-only.
        cls.first = [shutil.copy(os.path.join(CORPUS, p), cls.dir) for p in FIRST]
        cls.rest = [shutil.copy(os.path.join(CORPUS, p), cls.dir) for p in REST]
        cls.big = os.path.join(cls.dir, "big.tif")
        driver.make_raster(cls.big, 9000, burn=120)

    @classmethod
    def program(cls, app):
        # The large raster's warp waits before working, so that it is surely still converting when
        # the run is cancelled, however fast the machine; the other jobs run at their own speed.
        return driver.program_with_tool_slow_for(app, os.path.join(cls.dir, "prog"), "gdalwarp", "big.tif")

    def drop(self, paths):
        driver.drop_paths(self.app, paths)

    def click(self, script):
        """Clicks the element the script answers (scrolled into view first: the queue is long)."""
        button = self.app.execute(script)
        self.assertIsNotNone(button, script)
        self.app.execute("arguments[0].scrollIntoView({block: 'center'});", button)
        try:
            self.app._session("POST", f"/element/{button[driver.ELEMENT_KEY]}/click", {})
        except driver.WebDriverError:
            # The sticky action bar may cover it at the page's edge.
            self.app.execute("arguments[0].click();", button)

    def click_text(self, text, prefix=False):
        test = f"b.textContent.startsWith({text!r})" if prefix else f"b.textContent === {text!r}"
        self.click(f"return [...document.querySelectorAll('button')].find(b => {test} && !b.disabled) || null;")

    def statuses(self):
        return self.app.execute(
            "return Object.fromEntries([...document.querySelectorAll('li.card')].map(c => "
            "[c.getAttribute('aria-label'), [...c.classList].find(k => k.startsWith('status-')).slice(7)]));")

    def wait_no_engine(self, pid):
        deadline = time.monotonic() + 30
        while driver.engines_of(pid):
            self.assertLess(time.monotonic(), deadline, f"engines still running: {driver.engines_of(pid)}")
            time.sleep(0.1)

    def test_apply_to_all_convert_all_and_cancel_all(self):
        app = self.app
        pid = driver.app_pid(app, self.binary)
        self.drop(self.first)
        driver.wait_until(app, f"return document.querySelectorAll('li.card.status-queued').length === {len(self.first)};")
        self.drop([self.big])
        driver.wait_until(app, "const c = document.querySelector('li.card[aria-label=\"big.tif\"]');"
                        "return c && c.classList.contains('status-queued');")
        self.drop(self.rest)
        driver.wait_until(app, "return document.querySelectorAll('li.card').length === 21 && "
                        "!document.querySelector('li.card.status-validating');", timeout=120)
        before = self.statuses()

        # PMTiles for the first raster, then for every job that offers it.
        app.execute("const s = document.querySelector('li.card[aria-label=\"rasterio_byte.tif\"] select');"
                    "s.value = 'pmtiles'; s.dispatchEvent(new Event('change', {bubbles: true}));")
        driver.wait_until(app, "return document.querySelector('li.card[aria-label=\"rasterio_byte.tif\"] select').value === 'pmtiles';")
        self.click("return document.querySelector('li.card[aria-label=\"rasterio_byte.tif\"] .field .apply-all button');")
        said = driver.wait_until(app, "return document.querySelector('li.card[aria-label=\"rasterio_byte.tif\"] .field .apply-result').textContent;")
        formats = app.execute(
            "return [...document.querySelectorAll('li.card.status-queued')].map(c => {"
            " const l = [...c.querySelectorAll('label')].find(l => l.textContent.trim() === 'Output');"
            " const s = l ? document.getElementById(l.htmlFor) : null;"
            " return [c.getAttribute('aria-label'), s ? s.value : null]; });")
        offering = [name for name, value in formats if value is not None]
        self.assertTrue(all(value == "pmtiles" for _, value in formats if value is not None), formats)
        self.assertEqual(said, f"Applied to {len(offering) - 1} other files")
        self.assertGreaterEqual(len(offering), 6, formats)  # the rasters that offer PMTiles

        # Convert all; cancel all while the fifth job (the large raster) converts, keeping the rest.
        self.click_text("Convert all", prefix=True)
        driver.wait_until(app, "const c = document.querySelector('li.card[aria-label=\"big.tif\"]');"
                        "return c && c.classList.contains('status-converting');", timeout=180)
        run_text = driver.wait_until(app, "const t = document.querySelector('.run-text'); return t && t.textContent;")
        self.assertTrue(run_text.startswith("5 of "), run_text)
        deadline = time.monotonic() + 60
        while not driver.engines_of(pid):  # an engine is at work on the large raster
            self.assertLess(time.monotonic(), deadline, "no engine started")
            time.sleep(0.05)
        self.click_text("Cancel all, keep queue")
        driver.wait_until(app, "return !document.querySelector('.run-progress');", timeout=60)
        self.wait_no_engine(pid)
        after = self.statuses()
        self.assertEqual(after["big.tif"], "cancelled")
        for name in map(os.path.basename, self.first):
            self.assertIn(after[name], ("done", "error"), after)
        for name in map(os.path.basename, self.rest):
            self.assertEqual(after[name], before[name], (name, after))
        self.assertFalse([n for n in os.listdir(self.dir) if "tmp" in n or n.startswith(".")], os.listdir(self.dir))

        # Retry the large raster and cancel again, this time clearing the queue.
        self.click("return document.querySelector('li.card[aria-label=\"big.tif\"] button[aria-label=\"Retry big.tif\"]');")
        self.click_text("Convert all", prefix=True)
        driver.wait_until(app, "const c = document.querySelector('li.card[aria-label=\"big.tif\"]');"
                        "return c && c.classList.contains('status-converting');", timeout=60)
        self.click_text("Cancel all, clear queue")
        driver.wait_until(app, "return !document.querySelector('.run-progress');", timeout=60)
        self.wait_no_engine(pid)
        final = self.statuses()
        self.assertEqual(final["big.tif"], "cancelled")
        self.assertNotIn("queued", final.values(), final)
        self.assertFalse([n for n in os.listdir(self.dir) if "tmp" in n or n.startswith(".")], os.listdir(self.dir))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "big.pmtiles")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
