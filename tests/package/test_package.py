"""The Debian package as a user gets it: built by scripts/package.sh, checked by the tools made
for each part (lintian, desktop-file-validate, appstreamcli), installed with apt-get, run from
/usr/bin (the CLI on corpus files, the window under Xvfb with a bridge round trip through
WebKitWebDriver), then removed, leaving none of its files behind.

Run as root (or with sudo) under xvfb-run, after the other tests: it installs the package on
this machine for its own run only. Usage: test_package.py [DEB]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import driver  # noqa: E402

PKG = "orvane-tile-converter"
SUDO = [] if os.geteuid() == 0 else ["sudo"]
APT = SUDO + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-o", "DPkg::Lock::Timeout=600", "-y", "-qq"]
CORPUS = os.path.join(os.path.dirname(ROOT), "shared", "corpus")
failures = []


def step(title):
    print(f"== {title}", flush=True)


def check(ok, what):
    print(("   ok   " if ok else "   FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        for line in f:
            if line.startswith("project(orvane_tile_converter VERSION "):
                return line.split()[2]
    raise SystemExit("no project version in CMakeLists.txt")


def installed():
    q = run(["dpkg-query", "-W", "-f=${Status}", PKG])
    return q.returncode == 0 and "install ok installed" in q.stdout


def validate(deb, version):
    step("validators")
    lint = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb])
    check(lint.returncode == 0, f"lintian reports no errors{': ' + lint.stdout.strip() if lint.returncode else ''}")
    with tempfile.TemporaryDirectory(prefix="ov-deb-") as tmp:
        subprocess.run(["dpkg-deb", "-x", deb, tmp], check=True)
        desktop = os.path.join(tmp, "usr/share/applications", f"{PKG}.desktop")
        v = run(["desktop-file-validate", desktop])
        check(v.returncode == 0 and "error" not in v.stdout, f"desktop-file-validate {v.stdout.strip()}")
        with open(desktop) as f:
            entry = f.read()
        check("Exec=orvane-tile-converter %F" in entry and "\nMimeType=" in entry, "the menu entry opens files (%F, MimeType)")
        meta = os.path.join(tmp, "usr/share/metainfo/com.orvane.TileConverter.metainfo.xml")
        a = run(["appstreamcli", "validate", "--no-net", meta])
        check(a.returncode == 0, f"appstreamcli validate --no-net: {(a.stdout + a.stderr).strip().splitlines()[-1:]}")
        with open(meta) as f:
            check(f'version="{version}"' in f.read(), f"the metainfo's release is {version}")
        for size in ("16x16", "48x48", "256x256", "scalable"):
            ext = "svg" if size == "scalable" else "png"
            check(os.path.exists(os.path.join(tmp, f"usr/share/icons/hicolor/{size}/apps/{PKG}.{ext}")), f"icon {size}")
        for page in (PKG, f"{PKG}-cli"):
            check(os.path.exists(os.path.join(tmp, f"usr/share/man/man1/{page}.1.gz")), f"man page {page}(1)")
    info = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    names = [d.split()[0] for d in info.split(",") if d.strip()]
    build_only = {"gcc", "g++", "cmake", "ninja-build", "chromium", "xvfb", "webkit2gtk-driver", "nodejs", "npm",
                  "lintian", "xdotool"}
    bad = [n for n in names if n.endswith("-dev") or n in build_only or n.startswith("libgtest")]
    check("libwebkit2gtk-4.1-0" in info and "gdal-bin" in info and "python3" in info and not bad,
          f"Depends lists what runs the program only: {info.strip()}")


def use_cli(version, out):
    step("the installed CLI")
    v = run(["/usr/bin/orvane-tile-converter-cli", "--version"])
    check(v.stdout.strip() == f"orvane-tile-converter-cli {version}", f"--version says {v.stdout.strip()!r}")
    g = run(["/usr/bin/orvane-tile-converter", "--version"], env={k: x for k, x in os.environ.items() if k != "DISPLAY"})
    check(g.stdout.strip() == f"orvane-tile-converter {version}", f"the window's --version (no display) says {g.stdout.strip()!r}")
    if not os.path.isdir(CORPUS):
        print("   skip corpus conversions: the corpus is absent", flush=True)
        return
    inputs = {"geotiff/rasterio_world.byte.tif": "rasterio_world.byte_cog.tif",
              "mbtiles/mbtileserver_world_cities.mbtiles": "mbtileserver_world_cities.pmtiles",
              "las/lazperf_point10.las": "lazperf_point10.3tz"}
    c = run(["/usr/bin/orvane-tile-converter-cli", "convert", "--json", "--out", out]
            + [os.path.join(CORPUS, i) for i in inputs], timeout=300)
    check(c.returncode == 0, f"corpus conversion from /usr/bin exits 0 {c.stderr.strip()}")
    lines = [json.loads(x) for x in c.stdout.splitlines() if x.strip()]
    for name in inputs.values():
        path = os.path.join(out, name)
        check(any(r.get("outputPath") == path for r in lines) and os.path.getsize(path) > 0 if os.path.exists(path)
              else False, f"wrote {name}")
    cog = os.path.join(out, "rasterio_world.byte_cog.tif")
    if os.path.exists(cog):
        info = run(["gdalinfo", "-json", cog])
        check(info.returncode == 0 and json.loads(info.stdout)["metadata"]["IMAGE_STRUCTURE"].get("LAYOUT") == "COG",
              "gdalinfo reads the output as a COG")
    # The raster road to PMTiles runs the installed PMTiles tool's `tile`, which loads its raster
    # tiler from the folder it is installed in.
    raster_out = os.path.join(out, "raster")
    t = run(["/usr/bin/orvane-tile-converter-cli", "convert", "--json", "--format", "pmtiles", "--out", raster_out,
             os.path.join(CORPUS, "geotiff/rasterio_world.byte.tif")], timeout=300)
    tiled = [json.loads(x).get("outputPath") for x in t.stdout.splitlines() if x.strip()]
    ok = t.returncode == 0 and len(tiled) == 1 and tiled[0] and os.path.exists(tiled[0])
    if ok:
        with open(tiled[0], "rb") as f:
            ok = f.read(8) == b"PMTiles\x03"
    check(ok, f"a GeoTIFF becomes PMTiles from /usr/bin through the installed raster tiler {t.stderr.strip()[-400:]}")
    pm = os.path.join(out, "mbtileserver_world_cities.pmtiles")
    if os.path.exists(pm):
        t = run(["gio", "info", "-a", "standard::content-type", pm]).stdout
        check("application/vnd.pmtiles" in t, f"the system knows .pmtiles from the package's MIME types: {t.strip()}")


def use_window(version):
    step("the installed window under Xvfb")
    if not os.environ.get("DISPLAY"):
        check(False, "no display: run under xvfb-run")
        return
    tif = os.path.join(CORPUS, "geotiff", "rasterio_world.byte.tif")
    app = driver.start_app(f"/usr/bin/{PKG}")
    try:
        check(app.title() == "Orvane Tile Converter", "the window opens with its title")
        if os.path.exists(tif):
            answer = app.invoke("inspect_path", {"path": tif})
            ok = answer.get("ok") or {}
            check(ok.get("kind") in ("geotiff", "cog") and ok.get("validation", {}).get("code") == "ok",
                  f"bridge round trip: inspect_path through the installed engines answers {str(answer)[:120]}")
        answer = app.invoke("cancel_file", {"id": "package-check"})
        check(answer == {"ok": None}, f"bridge round trip: cancel_file answers {answer}")
        chip = app.execute("return document.querySelector('.chip')?.textContent;")
        check(chip == f"v{version}", f"the window shows the project's version: {chip!r}")
    finally:
        app.stop()


def main():
    version = project_version()
    if installed():
        raise SystemExit(f"{PKG} is installed on this machine already; this test installs and removes it itself")
    deb = sys.argv[1] if len(sys.argv) > 1 else run(["bash", os.path.join(ROOT, "scripts", "package.sh")],
                                                     check=True).stdout.strip().splitlines()[-1]
    deb = os.path.abspath(deb)
    check(os.path.basename(deb) == f"{PKG}_{version}_amd64.deb", f"package name {os.path.basename(deb)}")
    validate(deb, version)

    step("apt-get install ./" + os.path.basename(deb))
    out = tempfile.mkdtemp(prefix="ov-package-out-")
    files = []
    try:
        inst = run(APT + ["install", "--no-install-recommends", deb])
        check(inst.returncode == 0, f"apt-get install {inst.stderr.strip()[-400:]}")
        if inst.returncode == 0:
            files = run(["dpkg", "-L", PKG]).stdout.split("\n")
            files = [f for f in files if f.strip()]
            check(f"/usr/bin/{PKG}" in files and f"/usr/share/{PKG}/binaries" in files, "dpkg -L lists the layout")
            use_cli(version, out)
            use_window(version)
    finally:
        step("apt-get purge " + PKG)
        if installed():
            rm = run(APT + ["purge", PKG])
            check(rm.returncode == 0, f"apt-get purge {rm.stderr.strip()[-400:]}")
        shutil.rmtree(out, ignore_errors=True)
    left = [f for f in files if os.path.lexists(f) and (not os.path.isdir(f) or os.path.islink(f) or PKG in f)]
    check(files != [] and left == [], f"nothing of dpkg -L remains ({len(files)} entries checked){': ' + str(left) if left else ''}")
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        sys.exit(1)
    print("package: every check passed", flush=True)


if __name__ == "__main__":
    main()
