"""End-to-end tests of the window shell: the real application under Xvfb, driven through
WebKitGTK's WebDriver automation. Run by CTest (label "e2e") with OV_APP set to the program."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver  # noqa: E402

APP = os.environ.get("OV_APP", "")
X_INPUT = os.environ.get("OV_X_INPUT", "")


def fetch_script(path):
    """A page script that fetches a path of the built-in files: [status, type, text]."""
    return (
        "const done = arguments[arguments.length - 1];"
        f"fetch({path!r}).then(r => r.text().then(t => done([r.status, r.headers.get('content-type'), t])),"
        "  e => done(['failed', String(e), '']));"
    )


def make_big_raster(folder, name="big.tif", size=8000):
    """A raster large enough that its conversion runs for a few seconds."""
    path = os.path.join(folder, name)
    return driver.make_raster(path, size, burn=120, srs="EPSG:3857", ullr=(0, 80000, 80000, 0))


def start_convert(app, request):
    """Calls convert_file from the page without waiting; its command answer lands in
    window.__ovConvert."""
    app.execute(
        "window.__ovConvert = undefined;"
        "window.webkit.messageHandlers.ov.postMessage({kind: 'invoke', cmd: 'convert_file', args: {req: arguments[0]}})"
        "  .then(v => { window.__ovConvert = v; }, e => { window.__ovConvert = {refused: e.message}; });",
        request)


def cog_request(job_id, tif, out_dir):
    return {"id": job_id, "inputPath": tif, "kind": "geotiff", "outputFormat": "cog", "outputDir": out_dir,
            "reproject": False, "minZoom": None, "maxZoom": None, "compression": "auto", "outputName": None}


class ShellTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not APP or not os.path.exists(APP):
            raise unittest.SkipTest("OV_APP does not name the built application")
        cls.app = driver.start_app(APP)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_window_title_and_page(self):
        self.assertEqual(self.app.title(), "Orvane Tile Converter")
        self.assertTrue(self.app.execute("return location.href;").startswith("ov://app/"))

    def test_bridge_answers_and_failures(self):
        cases = [
            # (message, expected answer). A command call is answered with the command's outcome,
            # its failure text and whether it is a cancellation included.
            ({"kind": "invoke", "cmd": "no_such_command", "args": {}},
             {"ok": {"error": "command no_such_command not found", "cancelled": False}}),
            ({"kind": "invoke", "cmd": "cancel_file", "args": {}},
             {"ok": {"error": "missing field `id`", "cancelled": False}}),
            ({"kind": "invoke", "cmd": "cancel_file", "args": {"id": 7}},
             {"ok": {"error": "invalid type for `id`: a number, expected a string", "cancelled": False}}),
            ({"kind": "invoke", "cmd": "cancel_file", "args": {"id": "job-1"}}, {"ok": {"ok": None}}),
            ({"kind": "open", "url": "file:///etc/passwd"},
             {"error": "only http and https addresses can be opened"}),
            ({"kind": "open", "url": "javascript:alert(1)"},
             {"error": "only http and https addresses can be opened"}),
            ({"kind": "teleport"}, {"error": "invalid bridge message: unknown kind `teleport`"}),
        ]
        for message, expected in cases:
            with self.subTest(message=message):
                self.assertEqual(self.app.post(message), expected)

    def test_calls_overlap(self):
        # Many calls at once all come back, each with its own answer.
        got = self.app.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const h = window.webkit.messageHandlers.ov;"
            "Promise.all(Array.from({length: 20}, (_, i) => i % 2"
            "  ? h.postMessage({kind: 'invoke', cmd: 'cancel_file', args: {id: 'j' + i}})"
            "  : h.postMessage({kind: 'invoke', cmd: 'nope' + i, args: {}})"
            ").map(p => p.then(a => 'ok' in a ? a.ok : a.error))).then(done, e => done('failed: ' + e));")
        expected = [None if i % 2 else f"command nope{i} not found" for i in range(20)]
        self.assertEqual(got, expected)

    def test_unknown_paths_answer_the_page(self):
        status, ctype, index = self.app.execute_async(fetch_script("ov://app/index.html"))
        self.assertEqual((status, ctype), (200, "text/html; charset=utf-8"))
        self.assertIn("<title>Orvane Tile Converter</title>", index)
        for path in ["ov://app/no/such/path", "ov://app/assets/missing.js", "/deep/link?x=1#y"]:
            with self.subTest(path=path):
                self.assertEqual(self.app.execute_async(fetch_script(path)), [200, "text/html; charset=utf-8", index])
        status, ctype, script = self.app.execute_async(fetch_script("/assets/index.js"))
        self.assertEqual((status, ctype), (200, "text/javascript; charset=utf-8"))
        self.assertNotIn("<title>", script)
        self.assertGreater(len(script), 100)

    def test_page_cannot_navigate_away(self):
        for target in ["file:///etc/hostname", "about:blank", "data:text/html,<p>away</p>"]:
            with self.subTest(target=target):
                self.app.execute("window.__ovStay = 1; location.href = arguments[0];", target)
                time.sleep(0.5)
                self.assertEqual(self.app.execute("return [location.protocol, window.__ovStay];"), ["ov:", 1])

    def test_window_size_and_minimum(self):
        # xprop reads what the window tells the window manager.
        wid = subprocess.run(["xwininfo", "-name", "Orvane Tile Converter"], capture_output=True, text=True)
        self.assertEqual(wid.returncode, 0, wid.stderr)
        hints = subprocess.run(["xprop", "-name", "Orvane Tile Converter", "WM_NORMAL_HINTS"],
                               capture_output=True, text=True)
        self.assertIn("program specified minimum size: 720 by 560", hints.stdout)
        rect = self.app.window_rect()
        try:
            self.assertEqual((rect["width"], rect["height"]), (900, 740))
            self.app.set_window_rect(width=500, height=400)
            small = self.app.window_rect()
            self.assertEqual((small["width"], small["height"]), (720, 560))
            self.app.set_window_rect(width=1000, height=800)
            big = self.app.window_rect()
            self.assertEqual((big["width"], big["height"]), (1000, 800))
        finally:
            self.app.set_window_rect(width=900, height=740)


    def test_running_conversion_holds_up_nothing_and_is_cancelled(self):
        if not shutil.which("gdal_create"):
            self.skipTest("gdal_create (gdal-bin) is not installed")
        with tempfile.TemporaryDirectory(prefix="ov-e2e-cancel-") as tmp:
            tif = make_big_raster(tmp)
            self.app.record_events()
            self.app.execute("window.__ovRecorded.length = 0;")
            start_convert(self.app, cog_request("long-job", tif, tmp))
            self.app.wait_for_events(lambda ev: any(e["name"] == "convert:progress" for e in ev))
            # While the conversion runs, other calls are served at once.
            inspected = self.app.invoke("inspect_path", {"path": tif})
            self.assertEqual(inspected["ok"]["kind"], "geotiff")
            self.assertIsNone(self.app.execute("return window.__ovConvert || null;"), "the conversion ended early")
            # The job is found through the one shared registry, and ends as cancelled.
            self.assertEqual(self.app.invoke("cancel_file", {"id": "long-job"}), {"ok": None})
            deadline = time.monotonic() + 60
            while self.app.execute("return window.__ovConvert || null;") is None:
                self.assertLess(time.monotonic(), deadline, "the conversion never answered")
                time.sleep(0.1)
            self.assertEqual(self.app.execute("return window.__ovConvert;"), {"error": "cancelled", "cancelled": True})
            # The output is removed. (GDAL's own overview scratch "<output>.ovr.tmp" is the
            # conversion's to clean up and is checked with the conversion.)
            self.assertNotIn("big_cog.tif", os.listdir(tmp))
            stages = [e["payload"]["stage"] for e in self.app.events("convert:progress")]
            self.assertNotIn("Done", stages)

    def test_failure_of_an_input_named_cancelled_is_no_cancellation(self):
        with tempfile.TemporaryDirectory(prefix="ov-e2e-named-") as tmp:
            bad = os.path.join(tmp, "cancelled.tif")
            with open(bad, "w") as f:
                f.write("this is not a raster")
            answer = self.app.invoke("convert_file", {"req": cog_request("named-job", bad, tmp)})
            self.assertIn("cancelled.tif", answer.get("error", ""), answer)
            self.assertIs(answer["cancelled"], False)
            self.assertEqual(os.listdir(tmp), ["cancelled.tif"])

    def open_dialog(self, options):
        """Opens the file dialog from the page; its answer lands in window.__ovDialog."""
        self.app.execute(
            "window.__ovDialog = undefined;"
            "window.webkit.messageHandlers.ov.postMessage({kind: 'dialog', options: arguments[0]})"
            "  .then(v => { window.__ovDialog = {ok: v === undefined ? null : v}; },"
            "        e => { window.__ovDialog = {error: e.message}; });", options)

    def dialog_answer(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.app.execute("return window.__ovDialog === undefined ? 'pending' : window.__ovDialog;")
            if got != "pending":
                return got
            time.sleep(0.1)
        self.fail("the dialog never answered")

    def type_into(self, title, text):
        run = subprocess.run([X_INPUT, "type", title, text], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_file_dialog_answers_chosen_files_or_null(self):
        if not X_INPUT:
            self.skipTest("OV_X_INPUT not set")
        with tempfile.TemporaryDirectory(prefix="ovdialog") as tmp:
            city = os.path.join(tmp, "city.tif")
            open(city, "wb").close()
            self.open_dialog({"multiple": True, "directory": False, "title": "Pick maps",
                              "filters": [{"name": "Maps", "extensions": ["tif", "tiff"]}]})
            # The dialog is modal and waits for the user; the bridge keeps answering meanwhile.
            self.assertEqual(self.app.invoke("cancel_file", {"id": "x"}), {"ok": None})
            self.type_into("Pick maps", city)
            self.assertEqual(self.dialog_answer(), {"ok": [city]})

            self.open_dialog({"multiple": False, "directory": True, "title": "Output folder"})
            self.type_into("Output folder", r"\e")
            self.assertEqual(self.dialog_answer(), {"ok": None})

    def drag(self, mode, paths):
        """Drags the files onto the middle of the window with real X input; once their "enter"
        has reached the page, drops them ("drop") or takes them away again ("leave")."""
        rect = self.app.window_rect()
        x, y = rect["x"] + rect["width"] // 2, rect["y"] + rect["height"] // 2
        helper = subprocess.Popen([X_INPUT, "drag", str(x), str(y), mode, *paths], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(helper.stdout.readline().strip(), "ready")
            self.app.wait_for_events(lambda ev: any(e["payload"]["type"] == "enter" for e in ev))
            helper.stdin.write("go\n")
            helper.stdin.flush()
            _, err = helper.communicate(timeout=60)
        finally:
            if helper.poll() is None:
                helper.kill()
                helper.wait()
        self.assertEqual(helper.returncode, 0, err)

    def test_drag_and_drop_delivers_paths(self):
        if not X_INPUT:
            self.skipTest("OV_X_INPUT not set")
        with tempfile.TemporaryDirectory() as tmp:
            city = os.path.join(tmp, "city.tif")
            folder = os.path.join(tmp, "tiles with space", "Zürich")
            os.makedirs(folder)
            open(city, "wb").close()
            self.app.record_events()
            self.app.execute("window.__ovRecorded.length = 0;")
            self.drag("drop", [city, folder])
            events = self.app.wait_for_events(lambda ev: any(e["payload"]["type"] == "drop" for e in ev))
            self.assertTrue(all(e["name"] == "ov://drag-drop" for e in events))
            types = [e["payload"]["type"] for e in events]
            self.assertEqual(types[0], "enter")
            self.assertEqual(types[-1], "drop")
            self.assertIn("over", types)
            self.assertNotIn("leave", types)
            enter, drop = events[0]["payload"], events[-1]["payload"]
            self.assertEqual(enter["paths"], [city, folder])
            self.assertEqual(drop["paths"], [city, folder])
            for e in events[1:-1]:
                self.assertEqual(e["payload"]["paths"], [])
            pos = drop["position"]
            self.assertTrue(0 <= pos["x"] <= 900 and 0 <= pos["y"] <= 740, pos)
            # The page stays where it was: the drop is not a navigation to the file.
            self.assertTrue(self.app.execute("return location.href;").startswith("ov://app/"))

    def test_drag_away_is_a_leave(self):
        if not X_INPUT:
            self.skipTest("OV_X_INPUT not set")
        with tempfile.TemporaryDirectory() as tmp:
            city = os.path.join(tmp, "city.tif")
            open(city, "wb").close()
            self.app.record_events()
            self.app.execute("window.__ovRecorded.length = 0;")
            self.drag("leave", [city])
            events = self.app.wait_for_events(lambda ev: any(e["payload"]["type"] == "leave" for e in ev))
            types = [e["payload"]["type"] for e in events]
            self.assertEqual(types[0], "enter")
            self.assertEqual(types[-1], "leave")
            self.assertNotIn("drop", types)
            self.assertEqual(events[0]["payload"]["paths"], [city])
            self.assertEqual(events[-1]["payload"]["paths"], [])


class CloseTest(unittest.TestCase):
    """Closing the window while a conversion runs ends the conversion and leaves nothing behind."""

    def test_close_during_conversion(self):
        if not APP or not os.path.exists(APP):
            self.skipTest("OV_APP does not name the built application")
        if not shutil.which("gdal_create"):
            self.skipTest("gdal_create (gdal-bin) is not installed")
        with tempfile.TemporaryDirectory(prefix="ov-e2e-close-") as tmp:
            tif = make_big_raster(tmp)
            app = driver.start_app(APP)
            try:
                app.record_events()
                start_convert(app, cog_request("closing-job", tif, tmp))
                app.wait_for_events(lambda ev: any(e["name"] == "convert:progress" for e in ev))
                before = set(os.listdir(tmp))
                # Closing the view through the automation (the page's own close) ends the program at once;
                # the user's close button and Ctrl+Q ask first (test_desktop.py).
                try:
                    app._session("DELETE", "/window", timeout=30)
                except driver.WebDriverError:
                    pass
                deadline = time.monotonic() + 30
                while any(n != "big.tif" for n in os.listdir(tmp)):
                    self.assertLess(time.monotonic(), deadline, f"left behind: {os.listdir(tmp)} (had {before})")
                    time.sleep(0.1)
                # No engine is left running on the input.
                time.sleep(0.5)
                ps = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
                self.assertNotIn(tif, ps)
            finally:
                app.stop()
            self.assertEqual(sorted(os.listdir(tmp)), ["big.tif"])


def app_pid(app, binary=None):
    """The process id of the application the app's driver started (APP, or the copy `binary`)."""
    return driver.app_pid(app, binary or APP)


def engines_on(path):
    """The processes whose command line names the path."""
    rows = subprocess.run(["ps", "-eo", "stat=,args="], capture_output=True, text=True).stdout
    return [r for r in rows.splitlines() if path in r and not r.lstrip().startswith("Z")]


def running(pid):
    """Whether the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return not f.read().rsplit(") ", 1)[1].startswith("Z")
    except FileNotFoundError:
        return False


class SignalTest(unittest.TestCase):
    """A signal to the program while a conversion runs: SIGTERM ends it cleanly, and even
    SIGKILL, which no program can answer, leaves no engine running."""

    def run_and_signal(self, sig, tmp):
        tif = make_big_raster(tmp)
        app = driver.start_app(APP)
        try:
            app.record_events()
            start_convert(app, cog_request("signalled-job", tif, tmp))
            app.wait_for_events(lambda ev: any(e["name"] == "convert:progress" for e in ev))
            self.assertTrue(engines_on(tif), "the conversion's engine is not running")
            pid = app_pid(app)
            os.kill(pid, sig)
            deadline = time.monotonic() + 30
            while engines_on(tif) or running(pid):
                self.assertLess(time.monotonic(), deadline, f"still running: {engines_on(tif)}")
                time.sleep(0.1)
        finally:
            app.stop()
        return tif

    def test_sigterm_ends_the_conversion_and_leaves_nothing(self):
        if not APP or not os.path.exists(APP):
            self.skipTest("OV_APP does not name the built application")
        if not shutil.which("gdal_create"):
            self.skipTest("gdal_create (gdal-bin) is not installed")
        with tempfile.TemporaryDirectory(prefix="ov-e2e-term-") as tmp:
            self.run_and_signal(signal.SIGTERM, tmp)
            self.assertEqual(sorted(os.listdir(tmp)), ["big.tif"])

    def test_sigkill_leaves_no_engine_running(self):
        if not APP or not os.path.exists(APP):
            self.skipTest("OV_APP does not name the built application")
        if not shutil.which("gdal_create"):
            self.skipTest("gdal_create (gdal-bin) is not installed")
        with tempfile.TemporaryDirectory(prefix="ov-e2e-kill-") as tmp:
            # The engine's partial output cannot be cleaned up after a kill; the engine is gone.
            tif = self.run_and_signal(signal.SIGKILL, tmp)
            self.assertEqual(engines_on(tif), [])


class StartUpTest(unittest.TestCase):
    def test_without_a_display_the_program_stops_with_a_message(self):
        if not APP or not os.path.exists(APP):
            self.skipTest("OV_APP does not name the built application")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        run = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 101)
        self.assertEqual(run.stderr.strip().splitlines()[-1], "error while running the window shell: cannot open display")


class OpenerTest(unittest.TestCase):
    """Web addresses go to the system's default browser: here a stand-in registered as the
    handler of http and https, which writes down what it was given."""

    @classmethod
    def setUpClass(cls):
        if not APP or not os.path.exists(APP):
            raise unittest.SkipTest("OV_APP does not name the built application")
        cls.tmp = tempfile.mkdtemp(prefix="ov-e2e-opener-")
        env, cls.opened = driver.stand_in_handler(cls.tmp, "browser",
                                                  ["x-scheme-handler/http", "x-scheme-handler/https"])
        cls.app = driver.start_app(APP, env={**env, "DBUS_SESSION_BUS_ADDRESS": "disabled:"})

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def read_opened(self):
        if not os.path.exists(self.opened):
            return ""
        with open(self.opened) as f:
            return f.read()

    def wait_opened(self, url, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if url in self.read_opened().splitlines():
                return
            time.sleep(0.1)
        self.fail(f"{url} was not opened; the browser got {self.read_opened()!r}")

    def test_open_hands_web_addresses_to_the_browser(self):
        url = "https://example.com/download?v=1&x=%20y"
        self.assertEqual(self.app.post({"kind": "open", "url": url}), {"ok": None})
        self.wait_opened(url)

    def test_links_to_the_web_open_in_the_browser_and_the_page_stays(self):
        for target, url in [("", "https://example.com/help"), ("_blank", "http://example.org/new-window")]:
            with self.subTest(url=url):
                # A link the user clicks (a real click, through WebDriver).
                link = self.app.execute(
                    "window.__ovStay = 1;"
                    "const a = document.createElement('a');"
                    "a.href = arguments[0]; a.target = arguments[1]; a.textContent = 'link';"
                    "a.style.cssText = 'position:fixed;left:10px;top:10px;z-index:99999;padding:10px;background:#fff';"
                    "document.body.appendChild(a); return a;", url, target)
                self.app._session("POST", f"/element/{link[driver.ELEMENT_KEY]}/click", {})
                self.wait_opened(url)
                self.assertEqual(self.app.execute("return [location.protocol, window.__ovStay];"), ["ov:", 1])
                self.app.execute("arguments[0].remove();", link)

    def test_other_addresses_are_refused_and_never_reach_the_browser(self):
        for url in ["file:///etc/passwd", "ftp://example.com/x", "mailto:a@example.com"]:
            with self.subTest(url=url):
                self.assertEqual(self.app.post({"kind": "open", "url": url}),
                                 {"error": "only http and https addresses can be opened"})
        time.sleep(0.5)
        got = self.read_opened()
        self.assertFalse(any(u in got for u in ["file:", "ftp:", "mailto:"]), got)


if __name__ == "__main__":
    unittest.main(verbosity=2)
