"""End-to-end tests of the window as a desktop application: files given on the command line,
"Show in folder" through the file manager's D-Bus interface, the question when closing during
a conversion, and the keyboard shortcuts, all with real X events (XTest, xdotool) on Xvfb.
Run by CTest (label "e2e") with OV_APP set to the program."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver  # noqa: E402
from test_shell import app_pid, cog_request, engines_on, make_big_raster, running, start_convert  # noqa: E402

APP = os.environ.get("OV_APP", "")
X_INPUT = os.environ.get("OV_X_INPUT", "")
FAKE_FM = os.environ.get("OV_FAKE_FILE_MANAGER", "")
XDOTOOL = os.environ.get("OV_XDOTOOL") or shutil.which("xdotool") or ""
DBUS_DAEMON = os.environ.get("OV_DBUS_DAEMON") or shutil.which("dbus-daemon") or ""
TITLE = "Orvane Tile Converter"
QUESTION = "Stop the conversion and quit?"


def need(test, *tools):
    if not APP or not os.path.exists(APP):
        test.skipTest("OV_APP does not name the built application")
    for t in tools:
        if not t or not os.path.exists(t):
            test.skipTest(f"missing tool: {t or 'unset'}")
    if not shutil.which("gdal_create"):
        test.skipTest("gdal_create (gdal-bin) is not installed")


def make_raster(folder, name, cog=False):
    """A small georeferenced raster; a COG when asked."""
    path = os.path.join(folder, name)
    plain = path if not cog else os.path.join(folder, "plain-" + name)
    driver.make_raster(plain, 256, burn=90, srs="EPSG:3857", ullr=(0, 5000, 5000, 0))
    if cog:
        subprocess.run(["gdal_translate", "-q", "-of", "COG", plain, path], check=True)
        os.remove(plain)
    return path


def visible_window(title):
    """The X id of the shown window with exactly this title, or None."""
    out = subprocess.run([XDOTOOL, "search", "--onlyvisible", "--name", f"^{re.escape(title)}$"],
                         capture_output=True, text=True).stdout.split()
    return out[0] if out else None


def wait_until(predicate, what, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not seen in {timeout}s: {what}")
        time.sleep(0.1)


def keys(title, *combo):
    """Gives the window the keyboard focus and presses the keys there (XTest key events)."""
    wid = wait_until(lambda: visible_window(title), f"window {title!r}")
    subprocess.run([XDOTOOL, "windowfocus", wid], check=True)
    time.sleep(0.3)
    subprocess.run([XDOTOOL, "key", "--delay", "60", *combo], check=True)


def card_state(app, name):
    """The card's badge or button texts and its class, or None when there is no card."""
    return app.execute(
        "const li = [...document.querySelectorAll('li.card')].find(l => l.getAttribute('aria-label') === arguments[0]);"
        "return li ? {cls: li.className, text: li.textContent} : null;", name)


def click(app, css, text):
    """A real click (through WebDriver) on the element matching css whose text is text."""
    el = app.execute("return [...document.querySelectorAll(arguments[0])].find(e => e.textContent.trim() === arguments[1]);",
                     css, text)
    if not el:
        raise AssertionError(f"no {css} reading {text!r}")
    app._session("POST", f"/element/{el[driver.ELEMENT_KEY]}/click", {})


class CommandLineTest(unittest.TestCase):
    def test_help_and_version_need_no_display(self):
        need(self)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")) as f:
            version = next(line.split()[2] for line in f if line.startswith("project(orvane_tile_converter VERSION "))
        v = subprocess.run([APP, "--version"], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual((v.returncode, v.stdout), (0, f"orvane-tile-converter {version}\n"))
        h = subprocess.run([APP, "--help"], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(h.returncode, 0)
        self.assertTrue(h.stdout.startswith("Usage: orvane-tile-converter [FILE...]"), h.stdout)
        bad = subprocess.run([APP, "--frobnicate"], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("unknown option: --frobnicate", bad.stderr)

    def test_a_file_on_the_command_line_becomes_a_ready_card(self):
        need(self)
        with tempfile.TemporaryDirectory(prefix="ov-e2e-args-") as tmp:
            cog = make_raster(tmp, "ortho_cog.tif", cog=True)
            ignored = os.path.join(tmp, "notes.txt")
            open(ignored, "w").close()
            app = driver.start_app(APP, args=[cog, ignored])
            try:
                state = wait_until(lambda: (card_state(app, "ortho_cog.tif") or {}).get("text", "").count("✓ Ready") and
                                   card_state(app, "ortho_cog.tif"), "the command line's COG as a Ready card")
                self.assertIn("status-ready", state["cls"])
                # As with a drop, a name the converter does not read is left out.
                self.assertIsNone(card_state(app, "notes.txt"))
                self.assertEqual(app.execute("return document.querySelectorAll('li.card').length;"), 1)
                # The files are handed over once: a page that asks again gets none.
                self.assertEqual(app.post({"kind": "launch_paths"}), {"ok": []})
                # The window carries the application's icon and the class its menu entry names.
                props = subprocess.run(["xprop", "-name", TITLE, "WM_CLASS", "WM_HINTS", "_NET_WM_ICON"],
                                       capture_output=True, text=True).stdout
                self.assertIn('WM_CLASS(STRING) = "orvane-tile-converter"', props)
                self.assertIn("bitmap id # to use for icon", props)
                self.assertIn("_NET_WM_ICON(CARDINAL)", props)
            finally:
                app.stop()


class ShowInFolderTest(unittest.TestCase):
    """A stand-in file manager owns org.freedesktop.FileManager1 on a session bus of its own."""

    def setUp(self):
        need(self, FAKE_FM, DBUS_DAEMON, XDOTOOL)
        self.tmp = tempfile.mkdtemp(prefix="ov-e2e-fm-")
        self.bus = subprocess.Popen([DBUS_DAEMON, "--session", "--nofork", "--nopidfile", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.bus.stdout.readline().strip()
        self.record = os.path.join(self.tmp, "calls.txt")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.fm = subprocess.Popen([FAKE_FM, self.record], env=env, stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.fm.stdout.readline().strip(), "ready")

    def tearDown(self):
        for p in (getattr(self, "fm", None), getattr(self, "bus", None)):
            if p and p.poll() is None:
                p.terminate()
                p.wait(10)
            if p and p.stdout:
                p.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def calls(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [line.rstrip("\n").split("\t") for line in f if line.strip()]

    def test_show_in_folder_asks_the_file_manager_to_select_the_output(self):
        data = os.path.join(self.tmp, "in put")
        os.makedirs(data)
        tif = make_raster(data, "city #1.tif")
        app = driver.start_app(APP, args=[tif], env={"DBUS_SESSION_BUS_ADDRESS": self.address, "NO_AT_BRIDGE": "1"})
        try:
            wait_until(lambda: "status-queued" in (card_state(app, "city #1.tif") or {}).get("cls", ""), "a queued card")
            # A file this session did not write is refused, and the file manager hears nothing.
            self.assertEqual(app.post({"kind": "show_output", "path": tif}),
                             {"error": "only files converted in this session can be opened"})
            self.assertEqual(app.post({"kind": "open_output", "path": tif}),
                             {"error": "only files converted in this session can be opened"})
            click(app, "button", "Convert all (1)")
            wait_until(lambda: "status-done" in (card_state(app, "city #1.tif") or {}).get("cls", ""), "the job done", 120)
            out = os.path.join(data, "city #1_cog.tif")
            self.assertTrue(os.path.exists(out))
            # The card shows the whole path.
            self.assertEqual(app.execute("return document.querySelector('.saved-path').textContent;"), out)
            self.assertEqual(self.calls(), [])
            click(app, "button", "Show in folder")
            calls = wait_until(self.calls, "a call of the file manager")
            self.assertEqual(calls, [["ShowItems", "file://" + data.replace(" ", "%20") + "/city%20%231_cog.tif"]])
        finally:
            app.stop()


    def test_without_a_file_manager_on_the_bus_the_folder_is_opened(self):
        # No one owns the name now; the system's handler of folders (a stand-in) gets the folder.
        self.fm.terminate()
        self.fm.wait(10)
        env, opened = driver.stand_in_handler(self.tmp, "folders", ["inode/directory"])
        tif = make_raster(self.tmp, "lake.tif")
        app = driver.start_app(APP, args=[tif], env={**env, "DBUS_SESSION_BUS_ADDRESS": self.address,
                                                     "NO_AT_BRIDGE": "1"})
        try:
            wait_until(lambda: "status-queued" in (card_state(app, "lake.tif") or {}).get("cls", ""), "a queued card")
            click(app, "button", "Convert all (1)")
            wait_until(lambda: "status-done" in (card_state(app, "lake.tif") or {}).get("cls", ""), "the job done", 120)
            click(app, "button", "Show in folder")

            def read():
                if not os.path.exists(opened):
                    return ""
                with open(opened) as f:
                    return f.read()
            got = wait_until(read, "the folder handed to the system")
            self.assertIn(got.strip(), (self.tmp, "file://" + self.tmp))
            self.assertEqual(self.calls(), [])
        finally:
            app.stop()


class CloseQuestionTest(unittest.TestCase):
    def test_closing_while_converting_asks_cancel_keeps_converting_quit_leaves_nothing(self):
        need(self, X_INPUT, XDOTOOL)
        with tempfile.TemporaryDirectory(prefix="ov-e2e-quit-") as tmp:
            tif = make_big_raster(tmp, size=512)
            # The conversion's engine reports progress for two minutes before its real work, so
            # that it is surely still running when the window is closed.
            prog_dir = tempfile.mkdtemp(prefix="ov-e2e-slow-")
            self.addCleanup(shutil.rmtree, prog_dir, True)
            prog = driver.program_with_slow_tool(APP, os.path.join(prog_dir, "app"), "gdal_translate")
            app = driver.start_app(prog)
            try:
                pid = app_pid(app, prog)
                app.record_events()
                start_convert(app, cog_request("quit-job", tif, tmp))
                app.wait_for_events(lambda ev: any(e["name"] == "convert:progress" for e in ev))
                self.assertIsNone(visible_window(QUESTION))

                # The window manager's close button: the question, and the window stays.
                subprocess.run([X_INPUT, "close", TITLE], check=True)
                question = wait_until(lambda: visible_window(QUESTION), "the question")
                self.assertTrue(running(pid))
                # Cancel (Escape): the question goes, the conversion goes on.
                subprocess.run([XDOTOOL, "windowfocus", question], check=True)
                time.sleep(0.3)
                subprocess.run([XDOTOOL, "key", "Escape"], check=True)
                wait_until(lambda: not visible_window(QUESTION), "the question gone")
                seen = len(app.events("convert:progress"))
                wait_until(lambda: len(app.events("convert:progress")) > seen, "progress after Cancel")
                self.assertTrue(engines_on(tif), "the engine stopped after Cancel")
                self.assertIsNone(app.execute("return window.__ovConvert === undefined ? null : window.__ovConvert;"))
                self.assertEqual(app.title(), TITLE)

                # Ctrl+Q asks the same; Quit ends the program, the engine and the scratch files.
                keys(TITLE, "ctrl+q")
                question = wait_until(lambda: visible_window(QUESTION), "the question after Ctrl+Q")
                subprocess.run([XDOTOOL, "windowfocus", question], check=True)
                time.sleep(0.3)
                subprocess.run([XDOTOOL, "key", "alt+q"], check=True)
                wait_until(lambda: not running(pid) and not engines_on(tif), "the program and its engine gone")
            finally:
                app.stop()
            self.assertEqual(sorted(os.listdir(tmp)), ["big.tif"])


class ShortcutTest(unittest.TestCase):
    def test_keys_open_the_pickers_and_help_convert_all_and_quit(self):
        need(self, XDOTOOL)
        with tempfile.TemporaryDirectory(prefix="ov-e2e-keys-") as tmp:
            tif = make_raster(tmp, "roads.tif")
            app = driver.start_app(APP, args=[tif])
            try:
                pid = app_pid(app)
                wait_until(lambda: "status-queued" in (card_state(app, "roads.tif") or {}).get("cls", ""), "a queued card")
                help_open = "return !!document.querySelector('.help-panel');"

                keys(TITLE, "F1")
                wait_until(lambda: app.execute(help_open), "Help after F1")
                keys(TITLE, "Escape")
                wait_until(lambda: not app.execute(help_open), "Help closed by Escape")

                for combo, dialog in [("ctrl+o", "Open Files"), ("ctrl+shift+o", "Choose a 3D Tiles tileset folder")]:
                    with self.subTest(combo=combo):
                        keys(TITLE, combo)
                        wait_until(lambda: visible_window(dialog), f"the dialog {dialog!r} after {combo}")
                        keys(dialog, "Escape")
                        wait_until(lambda: not visible_window(dialog), f"{dialog!r} closed")

                keys(TITLE, "ctrl+Return")
                wait_until(lambda: "status-done" in (card_state(app, "roads.tif") or {}).get("cls", ""),
                           "Convert all after Ctrl+Enter", 120)
                self.assertTrue(os.path.exists(os.path.join(tmp, "roads_cog.tif")))

                # Nothing converting: Ctrl+Q quits at once, without a question.
                keys(TITLE, "ctrl+q")
                wait_until(lambda: not running(pid), "the program gone after Ctrl+Q")
                self.assertIsNone(visible_window(QUESTION))
            finally:
                app.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
