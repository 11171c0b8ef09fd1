"""The headless front end as a user runs it: inspect and convert verbs, JSON lines, bad input,
"--", and Ctrl-C or SIGTERM during a conversion. Run by CTest with OV_CLI set to the program."""

import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import random_cancel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import program_copy  # noqa: E402
from processes import children_of  # noqa: E402
from rasters import make_raster  # noqa: E402

CLI = os.environ.get("OV_CLI", "")
# In a sanitizer build the point-cloud engine's library is instrumented and Debian's interpreter
# is not: the program's own engine cannot load it, so point clouds are left out there.
SANITIZED = os.environ.get("OV_SANITIZED") == "1"
TILES_VALIDATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tiles_validator", "validate.mjs")


def program_with_wrapped_tool(root, tool, script):
    """The CLI, with the GDAL tool `tool` replaced by `script` (see program_copy)."""
    return program_copy.program_with_wrapped_tool(CLI, root, tool, script)


def program_with_slow_inspection(root, marker):
    """The program, except that gdalinfo creates marker and then never ends on its own, so a test
    can signal the program while a file is inspected (and see that it does not wait for the
    inspection)."""
    return program_with_wrapped_tool(root, "gdalinfo", f': > "{marker}"\nexec sleep 3600')


class CliTest(unittest.TestCase):
    def setUp(self):
        if not CLI or not os.path.exists(CLI):
            self.skipTest("OV_CLI does not name the built program")
        self.dir = tempfile.mkdtemp(prefix="ov-cli-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_cli(self, *args, cwd=None):
        return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=240, cwd=cwd)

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

    def test_assign_srs_by_code_and_by_prj_file(self):
        # A raster with a geotransform in UTM 33N metres and no system of its own.
        tif = os.path.join(self.dir, "plain.tif")
        subprocess.run(["gdal_create", "-of", "GTiff", "-outsize", "16", "16", "-bands", "3", "-ot", "Byte",
                        "-burn", "9", "-a_ullr", "500000", "5100016", "500016", "5100000", tif],
                       check=True, stdout=subprocess.DEVNULL)
        with open(tif, "rb") as f:
            before = f.read()
        r = self.run_cli("inspect", "--json", tif)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(json.loads(r.stdout)["result"]["validation"]["code"], "no_crs")
        prj = os.path.join(self.dir, "plain.prj")
        wkt = subprocess.run(["projinfo", "-o", "WKT1_ESRI", "-q", "EPSG:32633"], capture_output=True, text=True,
                             check=True).stdout
        with open(prj, "w") as f:
            f.write(wkt)
        for srs in ("EPSG:32633", prj):
            with self.subTest(srs=srs):
                r = self.run_cli("inspect", "--json", tif, "--assign-srs", srs)
                self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
                result = json.loads(r.stdout)["result"]
                self.assertEqual(result["epsg"], 32633)
                self.assertTrue(result["crsName"].startswith("WGS 84 / UTM zone 33N"), result["crsName"])
                out = os.path.join(self.dir, "out")
                os.makedirs(out, exist_ok=True)
                r = self.run_cli("convert", "--json", tif, "--assign-srs", srs, "--out", out)
                self.assertEqual(r.returncode, 0, r.stderr)
                info = json.loads(subprocess.run(["gdalinfo", "-json", json.loads(r.stdout)["outputPath"]],
                                                 capture_output=True, text=True, check=True).stdout)
                self.assertIn('"EPSG",32633]', info["coordinateSystem"]["wkt"].replace(" ", ""))
                shutil.rmtree(out)
        r = self.run_cli("inspect", tif, "--assign-srs", "EPSG:1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("PROJ doesn't know the coordinate system", r.stdout)
        with open(tif, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_bad_input_is_refused_clearly(self):
        notes = os.path.join(self.dir, "notes.txt")
        with open(notes, "w") as f:
            f.write("hello")
        tif = os.path.join(self.dir, "city.tif")
        make_raster(tif)
        cases = [
            (["convert", notes], 1, "Unsupported file type."),
            (["convert", tif, "--format", "3tz"], 1, "geotiff cannot be converted to 3tz (offered: cog, pmtiles)"),
            (["convert", tif, "--out", notes], 1, "cannot make output folder"),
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
        while not children_of(proc.pid):  # wait until an engine is at work
            self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
            self.assertLess(time.monotonic(), deadline, "no engine started")
            time.sleep(0.05)
        engines = children_of(proc.pid)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, err)
        self.assertIn("cancelled", err)
        for pid in engines:
            self.assertFalse(os.path.exists(f"/proc/{pid}") and open(f"/proc/{pid}/stat").read().split()[2] != "Z",
                             f"engine {pid} still running")
        self.assertEqual(sorted(os.listdir(self.dir)), ["big.tif"])

    def test_signal_during_inspection_starts_no_job(self):
        # The signal comes before the job's conversion has begun; it must still cancel that job,
        # not let it run to the end and write its output, and not wait for the inspection (which
        # here would never end).
        tif = os.path.join(self.dir, "city.tif")
        make_raster(tif)
        root = tempfile.mkdtemp(prefix="ov-cli-prog-")
        self.addCleanup(shutil.rmtree, root, True)
        for sig, code in [(signal.SIGINT, 130), (signal.SIGTERM, 143)]:
            with self.subTest(signal=sig.name):
                marker = os.path.join(root, f"inspecting-{sig.name}")
                prog = program_with_slow_inspection(os.path.join(root, sig.name), marker)
                proc = subprocess.Popen([prog, "convert", tif], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
                deadline = time.monotonic() + 60
                while not os.path.exists(marker):
                    self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
                    self.assertLess(time.monotonic(), deadline, "inspection never started")
                    time.sleep(0.02)
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, code, err)
                self.assertIn(f"{tif}: cancelled", err)
                self.assertEqual(out, "")
                self.assertEqual(sorted(os.listdir(self.dir)), ["city.tif"])

    def test_bare_double_dash_ends_the_options(self):
        tif = os.path.join(self.dir, "city.tif")
        make_raster(tif)
        make_raster(os.path.join(self.dir, "--odd.tif"))
        with open(os.path.join(self.dir, "--verbose"), "w") as f:
            f.write("not a raster")
        unknown = "  kind: unknown\n  not convertible (unsupported): Unsupported file type."
        # (arguments, exit status, parts standard output holds in this order)
        cases = [
            (["inspect", "--", "--odd.tif"], 0, ["--odd.tif\n  kind: geotiff\n"]),
            (["inspect", "--json", "--", "city.tif"], 0, ['{"path":"city.tif","result":{"']),
            # After "--", an option's name is a file (here one that is not there).
            (["inspect", "--", "city.tif", "--json"], 1, ["city.tif\n  kind: geotiff\n", "--json\n" + unknown]),
            (["inspect", "--", "--verbose"], 1, ["--verbose\n" + unknown]),
            (["convert", "--", "--odd.tif"], 0, [f"--odd.tif -> {os.path.join(self.dir, '--odd_cog.tif')} ("]),
            (["convert", "--"], 2, []),  # no path given: the usage text
        ]
        for args, code, parts in cases:
            with self.subTest(args=args):
                r = self.run_cli(*args, cwd=self.dir)
                self.assertEqual(r.returncode, code, r.stderr)
                at = 0
                for part in parts:
                    found = r.stdout.find(part, at)
                    self.assertGreaterEqual(found, 0, f"{part!r} not in {r.stdout[at:]!r}")
                    at = found + len(part)
                if not parts:
                    self.assertEqual(r.stdout, "")
                    self.assertIn("usage:", r.stderr)
                    self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["--odd.tif", "--odd_cog.tif", "--verbose", "city.tif"])

    def test_help_version_and_usage_errors_follow_the_conventions(self):
        options = ["--help", "--version", "--quiet", "--verbose", "--json", "--format", "--reproject", "--out",
                   "--jobs"]
        for args in (["--help"], ["-h"], ["convert", "--help"], ["convert", "-h"], ["inspect", "--help"],
                     ["call", "--help"], ["convert", "x.tif", "--help"]):
            with self.subTest(args=args):
                r = self.run_cli(*args)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertTrue(r.stdout.startswith("Usage: orvane-tile-converter-cli"), r.stdout)
                self.assertIn("Exit status:", r.stdout)
                self.assertIn("130", r.stdout)
        full = self.run_cli("--help").stdout
        for option in options:
            self.assertIn(option, full)
        self.assertIn("call <command>", full)
        self.assertNotIn("--format", self.run_cli("inspect", "--help").stdout)
        # The manual page describes every option the help does.
        man = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                           "orvane-tile-converter-cli.1.in")
        with open(man, encoding="utf-8") as f:
            manual = f.read().replace("\\-", "-")
        for option in sorted(set(re.findall(r"--[a-z][a-z-]*", full))):
            self.assertIn(option, manual, f"{option} is not in the manual page")

        r = self.run_cli("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^orvane-tile-converter-cli \d+\.\d+\.\d+\n$")

        # Usage errors: one line on standard error, nothing on standard output, status 2.
        for args, text in [
            (["--bogus"], "unknown option: --bogus"),
            (["convert", "x.tif", "-z"], "unknown option: -z"),
            (["inspect", "x.tif", "--format", "cog"], "--format is not an option of inspect"),
            (["convert", "x.tif", "--jobs", "0"], "--jobs needs a whole number"),
            (["convert", "x.tif", "--jobs"], "--jobs needs a value (N)"),
            (["convert", "x.tif", "--out"], "--out needs a value (DIR)"),
            (["frobnicate"], "unknown command: frobnicate"),
            ([], "no command given"),
            (["call", "inspect_path"], "call takes a command and its JSON arguments"),
        ]:
            with self.subTest(args=args):
                r = self.run_cli(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertIn(text, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)

    def test_exit_status_quiet_and_an_output_folder_made_when_missing(self):
        tif = os.path.join(self.dir, "city.tif")
        make_raster(tif)
        notes = os.path.join(self.dir, "notes.txt")
        with open(notes, "w") as f:
            f.write("hello")
        missing_tpk = os.path.join(self.dir, "gone.tpk")
        out = os.path.join(self.dir, "new", "deeper")
        r = self.run_cli("convert", "-q", tif, "--out", out)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(os.listdir(out), ["city_cog.tif"])
        # One refused input among good ones: status 1, and -q still prints the error.
        r = self.run_cli("convert", "--quiet", tif, notes, "--out", out, "--format", "pmtiles")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        errors = r.stderr.strip().splitlines()
        self.assertEqual(len(errors), 1, r.stderr)
        self.assertTrue(errors[0].startswith(f"{notes}: Unsupported file type."), r.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["city.pmtiles", "city_cog.tif"])
        # inspect: 0 when every input can be converted, 1 as soon as one cannot, whatever its kind.
        for args, code in [([tif], 0), ([tif, notes], 1), ([missing_tpk], 1), (["-q", tif], 0)]:
            with self.subTest(args=args):
                r = self.run_cli("inspect", *args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
        self.assertEqual(self.run_cli("inspect", "-q", tif).stdout, "")
        self.assertIn("not convertible", self.run_cli("inspect", "-q", tif, notes).stdout)

    def test_jobs_convert_several_files_at_once_with_the_same_outputs(self):
        inputs = []
        for i in range(8):
            path = os.path.join(self.dir, f"r{i}.tif")
            make_raster(path, size=64 + 16 * i)
            inputs.append(path)
        outputs = {}
        for jobs in ("1", "4"):
            out = os.path.join(self.dir, f"out{jobs}")
            r = self.run_cli("convert", "--jobs", jobs, "--out", out, "--json", *inputs)
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = [json.loads(line) for line in r.stdout.splitlines()]
            self.assertEqual(sorted(line["path"] for line in lines), sorted(inputs))
            outputs[jobs] = {}
            for name in sorted(os.listdir(out)):
                with open(os.path.join(out, name), "rb") as f:
                    outputs[jobs][name] = f.read()
        self.assertEqual(sorted(outputs["1"]), [f"r{i}_cog.tif" for i in range(8)])
        self.assertEqual(outputs["1"], outputs["4"])

    def test_the_terminal_bar_shows_the_counter_elapsed_time_and_time_left(self):
        first = os.path.join(self.dir, "first.tif")
        second = os.path.join(self.dir, "second.tif")
        make_raster(first)
        make_raster(second)
        # gdal_translate reports its progress slowly (a burst, then a tick every 0.6 s), then does
        # the real work quietly.
        ticks = "printf '0...10...20...30'; " + "; ".join(
            f"sleep 0.6; printf '...{p}'" for p in range(40, 101, 10)) + "; echo"
        prog = program_with_wrapped_tool(os.path.join(self.dir, "prog"), "gdal_translate",
                                         f'{ticks}\nexec "$REAL" -q "$@"')
        log = os.path.join(self.dir, "tty.log")
        start = time.monotonic()
        r = subprocess.run(["script", "-qfec", f"'{prog}' convert '{first}' '{second}' --out '{self.dir}/o'", log],
                           capture_output=True, text=True, timeout=120)
        elapsed = time.monotonic() - start
        self.assertEqual(r.returncode, 0, r.stdout)
        with open(log, encoding="utf-8", errors="replace", newline="") as f:
            screen = f.read()
        draws = screen.split("\r\x1b[2K[")[1:]
        self.assertTrue(any(d.startswith("1/2] first.tif [") for d in draws), screen)
        self.assertTrue(any(d.startswith("2/2] second.tif [") for d in draws), screen)
        self.assertTrue(any(re.search(r"% Writing Cloud-Optimized GeoTIFF · 0:0\d · (about \d+ s|less than 5 s) left",
                                      d) for d in draws), screen)
        # At most ten drawings a second (and the burst of four ticks drew once).
        self.assertLessEqual(len(draws), 10 * elapsed + 2)
        self.assertIn(f"{first} -> ", screen)

    def test_names_that_are_not_utf8_reach_the_engines_as_their_bytes(self):
        folder = os.fsencode(self.dir)
        tif = os.path.join(folder, b"caf\xe9.tif")
        make_raster(tif)
        las = os.path.join(folder, b"nuage\xff.las")
        random_cancel.make_las(las, 2000, random.Random(1))
        cases = [(tif, "cog", b"output_cog.tif"), (tif, "pmtiles", b"output.pmtiles"), (las, "3tz", b"tileset.3tz")]
        if SANITIZED:
            cases.pop()
        for path, fmt, out in cases:
            with self.subTest(path=path, format=fmt):
                r = subprocess.run([os.fsencode(CLI), b"convert", b"--json", path, b"--format", fmt.encode()],
                                   capture_output=True, timeout=240)
                self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
                line = json.loads(r.stdout)
                # What is shown is text (the byte that is not UTF-8 replaced); the file is the real one.
                self.assertEqual(line["path"], os.fsdecode(path).encode("utf-8", "surrogateescape").decode("utf-8", "replace"))
                self.assertEqual(line["outputBytes"], os.path.getsize(os.path.join(folder, out)))
        self.assertEqual(sorted(os.listdir(folder)),
                         sorted([b"caf\xe9.tif", b"nuage\xff.las", *[c[2] for c in cases]]))

    def test_concurrent_jobs_on_one_input_publish_whole_outputs_with_their_true_sizes(self):
        tif = os.path.join(self.dir, "city.tif")
        make_raster(tif, size=512)
        las = os.path.join(self.dir, "cloud.las")
        random_cancel.make_las(las, 20_000, random.Random(2))
        cases = [("geotiff", "cog", tif, "city_cog.tif"), ("geotiff", "pmtiles", tif, "city.pmtiles")]
        if not SANITIZED:
            cases.append(("las", "3tz", las, "cloud.3tz"))
        for kind, fmt, path, out in cases:
            with self.subTest(kind=kind, format=fmt):
                procs = []
                for i in range(3):
                    req = {"id": f"same-{i}", "inputPath": path, "kind": kind, "outputFormat": fmt,
                           "outputDir": self.dir, "reproject": False}
                    procs.append(subprocess.Popen([CLI, "call", "convert_file", json.dumps({"req": req})],
                                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
                answers = []
                for p in procs:
                    stdout, _ = p.communicate(timeout=240)
                    self.assertEqual(p.returncode, 0)
                    answers.append(json.loads(stdout))
                target = os.path.join(self.dir, out)
                for a in answers:
                    self.assertEqual(a["outputPath"], target)
                    self.assertEqual(a["outputBytes"], os.path.getsize(target))
                self.assertIsNone(random_cancel.complete(target, fmt))
                self.assertEqual(random_cancel.scratch_in(self.dir), [])
                if fmt == "3tz" and shutil.which("node"):
                    # The 3D Tiles validator (it skips, saying so, when not installed).
                    r = subprocess.run(["node", TILES_VALIDATOR, target], capture_output=True, text=True, timeout=120)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_a_signal_cancels_call_convert_file_and_keeps_the_earlier_output(self):
        tif = os.path.join(self.dir, "big.tif")
        make_raster(tif, size=8000)
        out = os.path.join(self.dir, "big_cog.tif")
        for sig, code in [(signal.SIGINT, 130), (signal.SIGTERM, 143)]:
            with self.subTest(signal=sig.name):
                with open(out, "w") as f:
                    f.write("the user's earlier output")
                req = {"id": "long", "inputPath": tif, "kind": "geotiff", "outputFormat": "cog",
                       "outputDir": self.dir, "reproject": False}
                proc = subprocess.Popen([CLI, "call", "convert_file", json.dumps({"req": req})],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + 60
                while not children_of(proc.pid):
                    self.assertIsNone(proc.poll())
                    self.assertLess(time.monotonic(), deadline, "no engine started")
                    time.sleep(0.02)
                engines = children_of(proc.pid)
                proc.send_signal(sig)
                stdout, stderr = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, code, stderr)
                self.assertEqual(stdout, "")
                self.assertTrue(stderr.endswith("cancelled\n"), stderr)
                for pid in engines:
                    self.assertFalse(os.path.exists(f"/proc/{pid}") and open(f"/proc/{pid}/stat").read().split()[2] != "Z",
                                     f"engine {pid} still running")
                with open(out) as f:
                    self.assertEqual(f.read(), "the user's earlier output")
                self.assertEqual(sorted(os.listdir(self.dir)), ["big.tif", "big_cog.tif"])

    def test_fifo_inputs_are_refused_at_once(self):
        fifo = os.path.join(self.dir, "pipe.tif")
        os.mkfifo(fifo)
        cases = [
            (["inspect", fifo], 1, "This is a FIFO (named pipe), not a file: only files and folders can be converted."),
            (["convert", fifo], 1, "This is a FIFO (named pipe), not a file: only files and folders can be converted."),
            (["call", "convert_file", json.dumps({"req": {"id": "f", "inputPath": fifo, "kind": "geotiff",
                                                          "outputFormat": "cog", "outputDir": self.dir,
                                                          "reproject": False}})],
             1, f"{fifo} is a FIFO (named pipe), not a file or folder: it cannot be converted"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args[:2]):
                # A program that opened the FIFO would wait for a writer for ever: the time limit
                # only turns that into a failure.
                try:
                    r = subprocess.run([CLI, *args], capture_output=True, text=True, timeout=20)
                except subprocess.TimeoutExpired:
                    self.fail(f"{args[0]} blocked on the FIFO")
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(text, r.stdout + r.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["pipe.tif"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
