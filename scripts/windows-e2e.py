#!/usr/bin/env python3
"""End-to-end run of the Windows release zip under wine.

The zip is unpacked into a fresh wine prefix, under a folder whose name has a
space and a non-ASCII letter; Glimmerband.exe is started as a user would,
a clip made by the Linux ffmpeg is loaded through the API by its Windows
path, and three renders go through the bundled ffmpeg.exe: a 13408 x 80 MP4
with LTC, a MOV with a timecode track and a HAP MOV. The made files are then
read on the Linux side (ffprobe, and the Linux build's --check when there is
one).

Usage: windows-e2e.py ZIP [LINUX_GLIMMERBAND]
       windows-e2e.py --native LINUX_GLIMMERBAND
(--native runs the same checks on the Linux build with Linux paths, to try
this script itself without wine.)
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zipfile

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
        r = subprocess.run(args, capture_output=True, text=True)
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

        step(f"starting {os.path.basename(exe)}")
        app = App(exe, env)
        expect(app.url.startswith("http://127.0.0.1:"), f"address on standard error ({app.url})")
        status, body = app.page()
        expect(status == 200 and "<html" in body.lower(), "the page is served")

        step("loading the clip by its Windows path")
        probe = app.call("probe", {"path": windows_path(clip)})
        info = probe.get("info") or {}
        expect((info.get("width"), info.get("height")) == (640, 80), f"probe: 640 x 80 ({probe})")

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
