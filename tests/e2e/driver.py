"""Drives the real application through WebKitGTK's WebDriver automation (WebKitWebDriver).

Standard library only. Typical use in a test:

    app = driver.start_app(app_binary)
    try:
        answer = app.invoke("cancel_file", {"id": "job-1"})   # {"ok": None}
        text = app.execute_async("arguments[0](document.title)")
    finally:
        app.stop()

The application is started by the driver with OV_AUTOMATION=1, which lets the automation
session take over its one web view; the page is the built-in interface at ov://app/.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import processes  # noqa: E402
import program_copy  # noqa: E402
import rasters  # noqa: E402

# The shared test support, for the tests to take from here.
children_of = processes.children_of
make_raster = rasters.make_raster

DRIVER = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"
# The WebDriver protocol's key for a web element in JSON.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    """A WebDriver command failed (the driver's error and message)."""


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class App:
    """One running application and its WebDriver session."""

    def __init__(self, binary, args=(), env=None, timeout=60):
        self.port = _free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        self._log = tempfile.TemporaryFile()
        driver_env = dict(os.environ)
        driver_env["OV_AUTOMATION"] = "1"
        driver_env.update(env or {})
        # The driver starts the application with its own environment.
        self._driver = subprocess.Popen(
            [DRIVER, f"--port={self.port}", "--host=127.0.0.1"],
            env=driver_env, stdout=self._log, stderr=subprocess.STDOUT)
        try:
            self._wait_ready(timeout)
            caps = {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": os.path.abspath(binary), "args": list(args)}}}}
            value = self._request("POST", "/session", caps, timeout=timeout)
            self.session = value["sessionId"]
            self.wait_for_page(timeout)
        except BaseException:
            self.stop()
            raise

    # ---- plumbing ----------------------------------------------------------------------

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            if self._driver.poll() is not None:
                raise WebDriverError(f"WebKitWebDriver ended early: {self.driver_log()}")
            try:
                if self._request("GET", "/status", timeout=2).get("ready"):
                    return
            except (OSError, WebDriverError):
                pass
            if time.monotonic() > deadline:
                raise WebDriverError("WebKitWebDriver did not become ready")
            time.sleep(0.1)

    def _request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                payload = json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            try:
                payload = json.loads(e.read() or b"{}")
            except ValueError:
                raise WebDriverError(f"{method} {path}: HTTP {e.code}") from None
            v = payload.get("value", {})
            raise WebDriverError(f"{method} {path}: {v.get('error')}: {v.get('message')}") from None
        return payload.get("value")

    def _session(self, method, path, body=None, timeout=60):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def driver_log(self):
        """What the driver and the application printed so far."""
        if self._log.closed:
            return ""
        self._log.seek(0)
        return self._log.read().decode(errors="replace")

    # ---- the page ----------------------------------------------------------------------

    def execute(self, script, *args):
        """Runs a function body in the page and answers what it returns."""
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=60):
        """Runs a function body in the page; it answers by calling its last argument."""
        return self._session("POST", "/execute/async", {"script": script, "args": list(args)},
                             timeout=timeout + 5)

    def wait_for_page(self, timeout=30):
        """Waits until the built-in page has loaded and its bridge is present."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                ready = self.execute(
                    "return document.readyState === 'complete' && location.href.startsWith('ov://app/') &&"
                    " typeof window.webkit?.messageHandlers?.ov?.postMessage === 'function';")
                if ready:
                    return
            except WebDriverError:
                pass
            if time.monotonic() > deadline:
                raise WebDriverError("the built-in page did not load")
            time.sleep(0.1)

    def post(self, message, timeout=60):
        """Posts one bridge message from inside the page: {"ok": answer} or {"error": text}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.ov.postMessage(arguments[0]).then("
            "  v => done({ok: v === undefined ? null : v}),"
            "  e => done({error: typeof e === 'string' ? e : (e && e.message) || String(e)}));",
            message, timeout=timeout)

    def invoke(self, cmd, args, timeout=60):
        """Calls a command over the bridge: the shell's command answer, {"ok": answer} or
        {"error": failure text, "cancelled": whether the job was cancelled}; {"error": text}
        when the bridge itself refused the call."""
        posted = self.post({"kind": "invoke", "cmd": cmd, "args": args}, timeout=timeout)
        return posted["ok"] if "ok" in posted else posted

    def record_events(self):
        """Starts keeping every event the shell pushes to the page (see events()), whatever
        hook the page installs later; the page's own hook keeps receiving them."""
        self.execute("""
            if (!window.__ovRecorded) {
              window.__ovRecorded = [];
              let page = window.__OV_EVENT__;
              const recorder = (name, payload) => {
                window.__ovRecorded.push({name, payload});
                if (page) return page(name, payload);
              };
              Object.defineProperty(window, '__OV_EVENT__', {
                configurable: true, get: () => recorder, set: (v) => { if (v !== recorder) page = v; } });
            }""")

    def events(self, name=None):
        """The events recorded since record_events(), optionally only those of one name."""
        got = self.execute("return window.__ovRecorded || [];")
        return [e for e in got if name is None or e["name"] == name]

    def wait_for_events(self, predicate, timeout=30):
        """Waits until predicate(events) is true; answers the events."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.events()
            if predicate(got):
                return got
            if time.monotonic() > deadline:
                raise AssertionError(f"events not seen in {timeout}s; got {got}")
            time.sleep(0.1)

    # ---- the window --------------------------------------------------------------------

    def title(self):
        return self._session("GET", "/title")

    def window_rect(self):
        return self._session("GET", "/window/rect")

    def set_window_rect(self, **rect):
        return self._session("POST", "/window/rect", rect)

    # ---- the end -----------------------------------------------------------------------

    def stop(self):
        """Ends the session (which closes the application) and the driver."""
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=20)
            except (OSError, WebDriverError):
                pass
            self.session = None
        if self._driver.poll() is None:
            self._driver.terminate()
            try:
                self._driver.wait(10)
            except subprocess.TimeoutExpired:
                self._driver.kill()
                self._driver.wait()
        self._log.close()


def drop_paths(app, paths, timeout=30):
    """Sends the very events the shell sends for a native drag of `paths` onto the web view. The
    page loads its drag-and-drop module on demand, so "enter" is repeated until the drop zone
    shows it."""
    enter = ("window.__OV_EVENT__('ov://drag-drop', {type: 'enter', paths: arguments[0], position: {x: 50, y: 50}});"
             "return !!document.querySelector('.dropzone.dragging');")
    deadline = time.monotonic() + timeout
    while not app.execute(enter, list(paths)):
        if time.monotonic() > deadline:
            raise AssertionError("the drop zone never reacted to a drag")
        time.sleep(0.1)
    app.execute("window.__OV_EVENT__('ov://drag-drop', {type: 'drop', paths: arguments[0], position: {x: 50, y: 50}});",
                list(paths))


def wait_until(app, script, timeout=60, *args):
    """The first true value the script answers in the page, asked every tenth of a second; fails
    after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = app.execute(script, *args)
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not seen within {timeout}s: {script}")
        time.sleep(0.1)


def app_pid(app, binary):
    """The process of the application `binary` (the built one, or a copy of it) that the app's
    WebDriver started."""
    for pid in children_of(app._driver.pid):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(binary):
                return pid
        except OSError:
            pass
    raise AssertionError(f"no process of {binary} under the driver")


def stand_in_handler(root, name, mime_types):
    """Makes, under root, a stand-in for the system's handler of the MIME types (such as
    x-scheme-handler/http or inode/directory) that writes each address it is given as a line of
    root/opened.txt. Answers the environment that makes it the default handler of a program
    started with it, and the path of that file."""
    opened = os.path.join(root, "opened.txt")
    apps = os.path.join(root, "data", "applications")
    config = os.path.join(root, "config")
    os.makedirs(apps)
    os.makedirs(config)
    handler = os.path.join(root, f"{name}.sh")
    with open(handler, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(handler, 0o755)
    desktop = f"ov-test-{name}.desktop"
    with open(os.path.join(apps, desktop), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Test {name}\nExec={handler} %u\n"
                f"MimeType={';'.join(mime_types)};\n")
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(f"{m}={desktop}\n" for m in mime_types))
    return {"XDG_DATA_HOME": os.path.join(root, "data"), "XDG_CONFIG_HOME": config}, opened


def engines_of(pid):
    """The children of the application `pid` that are engines (the web view's own helper
    processes are not), as (pid, executable) pairs."""
    engines = []
    for child in children_of(pid):
        try:
            exe = os.path.realpath(f"/proc/{child}/exe")
        except OSError:
            continue
        if "webkit" not in exe.lower():
            engines.append((child, exe))
    return engines


def program_with_slow_tool(binary, root, tool, seconds=120):
    """A copy of the program `binary` under root whose GDAL tool `tool` reports progress slowly for
    `seconds` (at most 99) before doing the real work: a conversion that is surely still running
    when a test acts on it, however fast the machine."""
    steps = min(99, max(1, int(seconds)))
    # One percentage a second on standard error, as the tools report theirs.
    script = (f"i=0\nwhile [ $i -lt {steps} ]; do sleep 1; i=$((i + 1)); echo $i >&2; done\n"
              'exec "$REAL" -q "$@"')
    return program_copy.program_with_wrapped_tool(binary, root, tool, script)


def program_with_tool_slow_for(binary, root, tool, marker, seconds=99):
    """A copy of the program `binary` under root whose GDAL tool `tool` is slow as
    program_with_slow_tool's is, but only when one of its arguments holds `marker` (a file name):
    the other jobs of a run keep their real speed."""
    steps = min(99, max(1, int(seconds)))
    script = (f'case "$*" in *{marker}*)\n'
              f"  i=0; while [ $i -lt {steps} ]; do sleep 1; i=$((i + 1)); echo $i >&2; done\n"
              '  exec "$REAL" -q "$@";;\n'
              "esac\n"
              'exec "$REAL" "$@"')
    return program_copy.program_with_wrapped_tool(binary, root, tool, script)


def start_app(binary, args=(), env=None, timeout=60):
    """Starts the application under WebDriver automation; answers the App."""
    return App(binary, args, env, timeout)


def execute_async(app, script, *args, timeout=60):
    """Runs a function body in the app's page; it answers by calling its last argument."""
    return app.execute_async(script, *args, timeout=timeout)


class AppTest(unittest.TestCase):
    """Tests of one running application (the built one, OV_APP), started for the class once
    `prepare` has written the inputs into the class's scratch folder `cls.dir`; the folder is
    removed at the end. `prepare` may skip the class (unittest.SkipTest)."""

    scratch_prefix = "ov-e2e-"

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def program(cls, app):
        """The program the class starts: the built application itself, unless a class needs a copy
        of it (program_with_wrapped_tool) made in its scratch folder."""
        return app

    @classmethod
    def setUpClass(cls):
        app = os.environ.get("OV_APP", "")
        if not app or not os.path.exists(app):
            raise unittest.SkipTest("OV_APP does not name the built application")
        cls.dir = tempfile.mkdtemp(prefix=cls.scratch_prefix)
        try:
            cls.prepare()
            cls.binary = cls.program(app)
            cls.app = start_app(cls.binary)
        except BaseException:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)


def stop(app):
    """Ends the app's session and its driver."""
    app.stop()
