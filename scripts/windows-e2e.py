#!/usr/bin/env python3
"""End-to-end run of the Windows release zip under wine.

The zip is unpacked into a fresh wine prefix, under a folder whose name has a
space and a non-ASCII letter; Glimmerband.exe is started as a user would,
the page is opened in the host's Chromium, a clip made by the Linux ffmpeg
is loaded through the API by its Windows path (and once more through the
file dialog route, answered by a stand-in powershell.exe), a preview is
drawn, and three renders go through the bundled ffmpeg.exe: a 13408 x 80 MP4
with LTC, a MOV with a timecode track and a HAP MOV. The made files are then
read on the Linux side (ffprobe, and the Linux build's --check when there is
one). Last, the program built as 1.5.0 updates itself to 1.6.0 from the
stand-in service (the Linux build's glimmerband-standin).

Usage: windows-e2e.py ZIP [LINUX_GLIMMERBAND]
       windows-e2e.py --native LINUX_GLIMMERBAND
(--native runs the same checks on the Linux build with Linux paths, to try
this script itself without wine.)
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zipfile
import base64

FAILURES = []
NATIVE = False


def step(text):
    print(f"[windows-e2e {time.strftime('%H:%M:%S', time.gmtime())}] {text}", flush=True)


def expect(cond, what):
    if cond:
        print(f"  ok: {what}", flush=True)
    else:
        print(f"  FAILED: {what}", flush=True)
        FAILURES.append(what)
    return cond


def windows_path(p):
    """The path wine's Z: drive gives a Linux path."""
    if NATIVE:
        return os.path.abspath(p)
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def make_clip(path):
    # 640 x 80, 25 fps, 3 s with stereo sound: longer than the 2 s renders.
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", "testsrc2=s=640x80:r=25:d=3",
         "-f", "lavfi", "-i", "sine=f=440:d=3", "-ac", "2",
         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path],
        check=True)


def ffprobe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format", path],
        check=True, capture_output=True, text=True).stdout
    return json.loads(out)


class App:
    """Glimmerband.exe under wine, and its API."""

    def __init__(self, exe, env):
        self.proc = subprocess.Popen([exe] if NATIVE else ["wine", exe], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.output = []
        self.url = None
        found = threading.Event()

        def read(stream):
            for raw in stream:
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                self.output.append(line)
                m = re.search(r"running at (http://\S+)", line)
                if m and not found.is_set():
                    self.url = m.group(1)
                    found.set()
            found.set()

        for s in (self.proc.stdout, self.proc.stderr):
            threading.Thread(target=read, args=(s,), daemon=True).start()
        found.wait(120)
        if not self.url:
            raise RuntimeError("Glimmerband.exe printed no address:\n" + "\n".join(self.output))
        m = re.match(r"(http://[^/]+)/.*[?&]t=([^&\s]+)", self.url)
        self.origin, self.token = m.group(1), m.group(2)

    def call(self, route, body=None, timeout=120):
        req = urllib.request.Request(f"{self.origin}/api/{route}", data=json.dumps(body or {}).encode(),
                                     headers={"X-Token": self.token, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            # Refusals carry the program's message in a JSON body.
            return {"httpStatus": e.code, "body": e.read().decode("utf-8", "replace")}

    def image(self, preview_id, page):
        req = urllib.request.Request(f"{self.origin}/api/preview/image?t={self.token}&id={preview_id}&page={page}",
                                     headers={"X-Token": self.token})
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                return r.read()
        except urllib.error.HTTPError:
            return b""

    def page(self):
        with urllib.request.urlopen(self.url, timeout=30) as r:
            return r.status, r.read().decode("utf-8", "replace")

    def render(self, src, screen, options, limit=900):
        r = self.call("start", {"path": src, "screens": [screen], "options": options})
        if not expect(r == {"ok": True}, f"render {options.get('format')} starts ({r})"):
            return None
        end = time.time() + limit
        while time.time() < end:
            s = self.call("status")
            if not s.get("running"):
                return s
            time.sleep(1)
        expect(False, f"render {options.get('format')} finishes within {limit} s")
        self.call("cancel")
        return None

    def stop(self):
        try:
            self.call("quit", timeout=10)
            self.proc.wait(30)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def browser_look(app, shot):
    """The page as the host's browser shows it (and a screenshot to look at)."""
    browser = chromium()
    if not browser:
        step("no Chromium on this machine: the page is checked over HTTP only")
        return
    r = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--window-size=1280,900",
                        "--virtual-time-budget=8000", "--dump-dom", app.url],
                       capture_output=True, text=True, timeout=120)
    dom = r.stdout
    # The venue list comes from the program's API, so its being there means
    # the script ran and reached the program.
    expect("HBF Park" in dom, "the page's script ran in Chromium and listed the program's venues")
    subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--window-size=1280,900",
                    "--virtual-time-budget=8000", f"--screenshot={shot}", app.url],
                   capture_output=True, timeout=120)
    if os.path.exists(shot):
        step(f"  screenshot: {shot}")


def pick_route(app, clip, record):
    """The file dialog route, answered by the stand-in powershell.exe."""
    r = app.call("pick")
    info = r.get("info") or {}
    expect((info.get("width"), info.get("height")) == (640, 80), f"pick: the chosen clip is loaded ({r})")
    try:
        with open(os.path.join(record, "POWERSHELL"), "rb") as f:
            args = f.read().split(b"\0")[:-1]
    except OSError:
        args = []
    head = [a.decode() for a in args[:6]]
    expect(head == ["-NoProfile", "-STA", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand"],
           f"pick: PowerShell's arguments ({head})")
    script = base64.b64decode(args[6]).decode("utf-16-le") if len(args) == 7 else ""
    expect("OpenFileDialog" in script and "Choose a video to tile" in script,
           "pick: the dialog script is the open-file dialog")


def update_run(build, top, home, env):
    """1.5.0 updates itself to 1.6.0 from the stand-in service."""
    tests = os.path.join(build, "tests")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    standin = os.path.join(root, "build", "tools", "standin-service", "glimmerband-standin")
    if not os.path.exists(standin):
        step("no Linux build of the stand-in service: the update run is left out")
        return
    seed = re.search(r'GB_TEST_KEY_SEED "([^"]+)"', open(os.path.join(root, "tests", "CMakeLists.txt")).read())
    service = os.path.join(top, "service")
    os.makedirs(service)
    with open(os.path.join(service, "key"), "w") as f:
        f.write(seed.group(1))
    with open(os.path.join(service, "update.json"), "w") as f:
        json.dump({"v": "1.6.0", "n": "Faster previews", "p": "windows-amd64",
                   "file": os.path.join(tests, "glimmerband_test_160.exe")}, f)
    folder = os.path.join(top, "Update Ø")
    os.makedirs(folder)
    exe = os.path.join(folder, "Glimmerband.exe")
    shutil.copy(os.path.join(tests, "glimmerband_test_150.exe"), exe)
    shutil.copytree(os.path.join(home, "ffmpeg"), os.path.join(folder, "ffmpeg"))
    svc_log = open(os.path.join(top, "standin.log"), "wb")
    svc = subprocess.Popen([standin, "--dir", service, "--port", "47614", "--key", os.path.join(service, "key")],
                           stdout=svc_log, stderr=subprocess.STDOUT)
    app = None
    try:
        # The program asks the service once, at once: it must be listening
        # first, which takes a while on a busy machine.
        for _ in range(600):
            if svc.poll() is not None or listening(47614):
                break
            time.sleep(0.1)
        if not listening(47614):
            svc_log.flush()
            with open(os.path.join(top, "standin.log"), errors="replace") as f:
                out = f.read().strip()
            expect(False, f"update: the stand-in service listens on 47614 ({out or 'no output'})")
            return
        app = App(exe, env)
        feed = app.call("feed/check")
        expect(feed.get("version") == "1.5.0" and feed.get("updateReady") is True,
               f"update: 1.6.0 is offered and fetched ({feed})")
        expect(app.call("update/install") == {"v": "1.6.0"}, "update: installs 1.6.0")
        expect(app.proc.wait(60) == 0, "update: 1.5.0 ends with status 0")
        after = {}
        for _ in range(120):
            time.sleep(0.5)
            after = app.call("feed", timeout=5) if port_answers() else {}
            if after.get("version"):
                break
        expect(after.get("version") == "1.6.0" and after.get("updated") == "1.5.0",
               f"update: 1.6.0 serves the page with the same token ({after})")
        expect(os.path.getsize(exe) == os.path.getsize(os.path.join(tests, "glimmerband_test_160.exe")),
               "update: the executable was swapped")
        for _ in range(150):
            if not os.path.exists(exe + ".old"):
                break
            time.sleep(0.1)
        expect(not os.path.exists(exe + ".old"), "update: the replaced executable is removed")
    finally:
        if app:
            try:
                app.call("quit", timeout=10)
            except Exception:
                pass
            app.proc.kill() if app.proc.poll() is None else None
        svc.terminate()
        svc.wait()
        svc_log.close()
        # The relaunched copy is nobody's child here: wait until it has gone.
        for _ in range(100):
            if not port_answers():
                break
            time.sleep(0.1)


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def port_answers():
    try:
        with urllib.request.urlopen("http://127.0.0.1:47613/hello", timeout=2):
            return True
    except Exception:
        return False


def check_render(status, fmt, linux_gb, expect_streams):
    """The job's outputs, its own delivery check, ffprobe and the Linux check."""
    if status is None:
        return []
    outs = status.get("outputs") or []
    if not expect(len(outs) == 1 and outs[0].get("status") == "done", f"{fmt}: output done ({outs})"):
        return []
    files = outs[0].get("files") or []
    checks = outs[0].get("checks") or []
    expect(all(c.get("passed") for c in checks) and len(checks) == len(files),
           f"{fmt}: the program's own delivery check passed ({[c.get('summary') for c in checks]})")
    linux_files = []
    for f in files:
        if NATIVE:
            linux_files.append(f)
            continue
        # The program reports Windows paths; wine's Z: is the Linux root.
        expect(f.startswith("Z:\\"), f"{fmt}: reported path is a Windows path ({f})")
        linux_files.append(f[2:].replace("\\", "/"))
    main = linux_files[0]
    info = ffprobe(main)
    streams = info["streams"]
    # A timecode track is a data stream ffprobe names only by its tag.
    got = [(s["codec_type"], s.get("codec_tag_string") if s["codec_type"] == "data" else s.get("codec_name"))
           for s in streams]
    expect(got == expect_streams, f"{fmt}: streams {got}")
    v = streams[0]
    expect((v["width"], v["height"]) == (13408, 80), f"{fmt}: 13408 x 80 ({v['width']} x {v['height']})")
    expect(v["r_frame_rate"] == "25/1", f"{fmt}: 25 fps ({v['r_frame_rate']})")
    if linux_gb:
        args = [linux_gb, "--check", main, "--size", "13408x80", "--fps", "25", "--length", "2",
                "--format", fmt, "--timecode", "--tc-start", "10:00:00:00"]
        # The Linux build uses the Linux ffmpeg, not the Windows one a caller
        # (the unit tests under wine) may have named.
        env = {k: v for k, v in os.environ.items() if k not in ("VISTROPE_FFMPEG", "VISTROPE_FFMPEG_HAP")}
        r = subprocess.run(args, capture_output=True, text=True, env=env)
        expect(r.returncode == 0, f"{fmt}: Linux --check: {(r.stdout + r.stderr).strip()}")
    return linux_files


def main():
    global NATIVE
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if sys.argv[1] == "--native":
        NATIVE = True
        zip_path = None
        linux_gb = os.path.abspath(sys.argv[2])
    else:
        zip_path = os.path.abspath(sys.argv[1])
        linux_gb = sys.argv[2] if len(sys.argv) > 2 and os.path.exists(sys.argv[2]) else None
    if not linux_gb:
        step("no Linux build given: the Linux --check of the made files is left out")

    top = tempfile.mkdtemp(prefix="gb-win-e2e-")
    app = None
    try:
        home = os.path.join(top, "Programs Bånd")
        clips = os.path.join(top, "Clips Über")
        os.makedirs(clips)
        if NATIVE:
            exe = linux_gb
            os.makedirs(home)
        else:
            with zipfile.ZipFile(zip_path) as z:
                z.extractall(home)
            exe = os.path.join(home, "Glimmerband.exe")
            expect(os.path.exists(os.path.join(home, "ffmpeg", "ffmpeg.exe")), "zip holds ffmpeg/ffmpeg.exe")
            expect(os.path.exists(os.path.join(home, "README.txt")), "zip holds README.txt")

        env = dict(os.environ, WINEPREFIX=os.path.join(top, "wineprefix"), WINEDEBUG="-all",
                   VISTROPE_NO_BROWSER="1")
        for k in ("VISTROPE_FFMPEG", "VISTROPE_FFMPEG_HAP", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(k, None)
        if NATIVE:
            env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"))
        else:
            step("starting a fresh wine prefix")
            subprocess.run(["wine", "wineboot", "-i"], env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        clip = os.path.join(clips, "promo ü.mp4")
        make_clip(clip)

        # The file dialog is PowerShell's; a stand-in answers it here, with a
        # byte-order mark as PowerShell writes one.
        record = os.path.join(top, "record")
        os.makedirs(record)
        if not NATIVE:
            standins = os.path.join(top, "bin")
            os.makedirs(standins)
            shutil.copy(os.path.join(os.path.dirname(zip_path), "tests", "fake_desktop.exe"),
                        os.path.join(standins, "powershell.exe"))
            env.update(WINEPATH=windows_path(standins), FAKE_RECORD=windows_path(record),
                       FAKE_POWERSHELL_OUT="\ufeff" + windows_path(clip) + "\r\n")

        step(f"starting {os.path.basename(exe)}")
        app = App(exe, env)
        expect(app.url.startswith("http://127.0.0.1:"), f"address on standard error ({app.url})")
        status, body = app.page()
        expect(status == 200 and "<html" in body.lower(), "the page is served")
        browser_look(app, os.path.join(os.path.dirname(zip_path or linux_gb), "e2e-page.png"))

        if not NATIVE:
            step("choosing the clip through the file dialog route")
            pick_route(app, clip, record)

        step("loading the clip by its Windows path")
        probe = app.call("probe", {"path": windows_path(clip)})
        info = probe.get("info") or {}
        expect((info.get("width"), info.get("height")) == (640, 80), f"probe: 640 x 80 ({probe})")

        step("previewing two ribbons")
        pv = app.call("preview", {"path": windows_path(clip), "at": 1.0, "screens": [
            {"venue": "Arena Nord", "screen": "Ribbon", "w": 13408, "h": 80, "on": True},
            {"venue": "Arena Nord", "screen": "Board", "w": 1920, "h": 90, "on": True}],
            "options": {"fit": "auto"}})
        if expect(pv.get("pages", 0) >= 1, f"preview answers ({str(pv)[:200]})"):
            png = app.image(pv["id"], 0)
            expect(png.startswith(b"\x89PNG"), "preview: page 1 is a PNG")
            shot = os.path.join(os.path.dirname(zip_path or linux_gb), "e2e-preview.png")
            with open(shot, "wb") as f:
                f.write(png)
            step(f"  preview: {shot}")

        screen = {"venue": "Arena Nord", "screen": "Ribbon", "w": 13408, "h": 80, "on": True}
        base = {"fit": "cut", "fps": 25, "duration": 2, "timecode": "all", "tcStart": "10:00:00:00"}
        renders = [
            ("mp4", [("video", "h264"), ("audio", "aac"), ("data", "tmcd")]),
            ("mov", [("video", "h264"), ("audio", "pcm_s24le"), ("data", "tmcd")]),
            ("hap", [("video", "hap"), ("audio", "pcm_s24le"), ("data", "tmcd")]),
        ]
        for fmt, streams in renders:
            step(f"rendering 13408 x 80 {fmt}")
            t0 = time.time()
            s = app.render(windows_path(clip), screen, dict(base, format=fmt))
            step(f"  took {time.time() - t0:.1f} s")
            for f in check_render(s, fmt, linux_gb, streams):
                if os.path.exists(f):
                    os.remove(f)
        app.stop()
        if FAILURES:
            print("Glimmerband.exe output:\n  " + "\n  ".join(app.output[-40:]))
        app = None
        if not NATIVE:
            step("updating the 1.5.0 test build to 1.6.0 through the stand-in service")
            update_run(os.path.dirname(zip_path), top, home, env)
    finally:
        if app:
            app.stop()
            if FAILURES:
                print("Glimmerband.exe output:\n  " + "\n  ".join(app.output[-40:]))
        shutil.rmtree(top, ignore_errors=True)

    if FAILURES:
        print(f"windows-e2e: {len(FAILURES)} check(s) failed:\n  " + "\n  ".join(FAILURES))
        sys.exit(1)
    step("all checks passed")


if __name__ == "__main__":
    main()
