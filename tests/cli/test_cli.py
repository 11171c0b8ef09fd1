"""The headless front end as a user runs it: inspect and convert verbs, JSON lines, bad input,
and Ctrl-C during a conversion. Run by CTest with OV_CLI set to the program."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

CLI = os.environ.get("OV_CLI", "")


def make_raster(path, size=64):
    subprocess.run(["gdal_create", "-of", "GTiff", "-outsize", str(size), str(size), "-bands", "3", "-ot", "Byte",
                    "-burn", "90", "-a_srs", "EPSG:26711", "-a_ullr", "440720", "3751320", "441920", "3750120",
                    path], check=True, stdout=subprocess.DEVNULL)


def engines_of(pid):
    """Processes whose parent is pid (the engines it started)."""
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                children.append(int(entry))
        except OSError:
            pass
    return children


class CliTest(unittest.TestCase):
    def setUp(self):
        if not CLI or not os.path.exists(CLI):
            self.skipTest("OV_CLI does not name the built program")
        self.dir = tempfile.mkdtemp(prefix="ov-cli-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_cli(self, *args):
        return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=240)

    def test_inspect_and_convert_with_the_windows_defaults(self):
        tif = os.path.join(self.dir, "city.tif")
        make_raster(tif)
        r = self.run_cli("inspect", "--json", tif)
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout)["result"]
        self.assertEqual((result["kind"], result["outputs"], result["epsg"]), ("geotiff", ["cog", "pmtiles"], 26711))
        # Same JSON as the window gets through the bridge.
        call = self.run_cli("call", "inspect_path", json.dumps({"path": tif}))
        self.assertEqual(json.loads(call.stdout), result)

        r = self.run_cli("convert", "--json", tif)  # first offered output: COG, next to the input
        self.assertEqual(r.returncode, 0, r.stderr)
        line = json.loads(r.stdout)
        self.assertEqual(line["outputPath"], os.path.join(self.dir, "city_cog.tif"))
        self.assertEqual(line["outputBytes"], os.path.getsize(line["outputPath"]))

    def test_bad_input_is_refused_clearly(self):
        notes = os.path.join(self.dir, "notes.txt")
        with open(notes, "w") as f:
            f.write("hello")
        tif = os.path.join(self.dir, "city.tif")
        make_raster(tif)
        cases = [
            (["convert", notes], 1, "Unsupported file type."),
            (["convert", tif, "--format", "3tz"], 1, "geotiff cannot be converted to 3tz (offered: cog, pmtiles)"),
            (["convert", tif, "--out", os.path.join(self.dir, "missing")], 2, "output folder does not exist"),
            (["convert", tif, "--bogus"], 2, "unknown option: --bogus"),
            (["call", "no_such", "{}"], 1, "command no_such not found"),
            (["call", "inspect_path", '{"path": 3}'], 1, "invalid type for `path`"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                r = self.run_cli(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(text, r.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["city.tif", "notes.txt"])

    def test_ctrl_c_cancels_the_running_job_cleanly(self):
        tif = os.path.join(self.dir, "big.tif")
        make_raster(tif, size=8000)
        proc = subprocess.Popen([CLI, "convert", tif, "--format", "pmtiles"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while not engines_of(proc.pid):  # wait until an engine is at work
            self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
            self.assertLess(time.monotonic(), deadline, "no engine started")
            time.sleep(0.05)
        engines = engines_of(proc.pid)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, err)
        self.assertIn("cancelled", err)
        for pid in engines:
            self.assertFalse(os.path.exists(f"/proc/{pid}") and open(f"/proc/{pid}/stat").read().split()[2] != "Z",
                             f"engine {pid} still running")
        self.assertEqual(sorted(os.listdir(self.dir)), ["big.tif"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
