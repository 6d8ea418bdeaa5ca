// Shared fixture for the page tests: the real program with a private home,
// Debian's chromium through playwright-core, and clips made by ffmpeg.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const BINARY = process.env.GB_BINARY || path.resolve(here, "../../build/glimmerband");
// Made by the same build: the program as releases 1.5.0 and 1.6.0 for the test
// service, and the stand-in for the maker's service.
const built = path.dirname(BINARY);
export const RELEASE_150 = process.env.GB_TEST_RELEASE_150 || path.join(built, "tests", "glimmerband_test_150");
export const RELEASE_160 = process.env.GB_TEST_RELEASE_160 || path.join(built, "tests", "glimmerband_test_160");
export const STANDIN = process.env.GB_STANDIN || path.join(built, "tools", "standin-service", "glimmerband-standin");

// Temporary folders (clips, homes, browser profiles, rendered files) go when
// the test process ends.
const made = [];
process.on("exit", () => { for (const d of made) fs.rmSync(d, { recursive: true, force: true }); });
export function tempDir(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `gb-page-${name}-`));
  made.push(dir);
  return dir;
}

// Clips are made once per test run in one folder.
const clipDir = tempDir("clips");
const clipArgs = {
  // 1920 × 1080, 25 fps, 2 s, with sound.
  "hd25.mp4": ["-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=2", "-f", "lavfi", "-i", "sine=f=440:d=2",
    "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"],
  // 1280 × 720 at 30 fps, 4 s, no sound.
  "hd30.mp4": ["-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=4", "-c:v", "libx264", "-preset", "ultrafast"],
  // A band that moves left at 200 px/s.
  "scroll.mp4": ["-f", "lavfi", "-i", "testsrc2=s=2560x96:r=25:d=3,crop=w=1280:h=96:x='mod(t*200\\,1280)':y=0",
    "-c:v", "libx264", "-preset", "ultrafast"],
  // 3840 × 80: far wider than 6 : 1.
  "wide.mp4": ["-f", "lavfi", "-i", "testsrc2=s=3840x80:r=25:d=2", "-c:v", "libx264", "-preset", "ultrafast"],
  // A sponsor banner as a PNG picture.
  "banner.png": ["-f", "lavfi", "-i", "color=c=0x2050B0:s=640x80,format=rgb24", "-vf", "drawbox=x=200:y=20:w=240:h=40:color=white:t=fill",
    "-frames:v", "1", "-c:v", "png", "-f", "image2"],
  // 1920 × 1080, 40 s: long enough to load that a newer load can overtake it.
  "slow.mp4": ["-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=40", "-c:v", "libx264", "-preset", "ultrafast"],
  // Exactly 6 : 1.
  "six.mp4": ["-f", "lavfi", "-i", "testsrc2=s=960x160:r=25:d=2", "-c:v", "libx264", "-preset", "ultrafast"],
};
export function clip(name) {
  const out = path.join(clipDir, name);
  if (!fs.existsSync(out)) {
    execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...clipArgs[name], out + ".tmp.mp4"]);
    fs.renameSync(out + ".tmp.mp4", out);
  }
  return out;
}

// Starts the program on a private home and waits for its address. Another
// instance on the fixed port (a start-up test, say) makes it hand over and
// exit; then it is tried again a little later.
export async function startApp(opts = {}) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startOnce(opts);
    } catch (e) {
      if (!e.handedOver || attempt >= 60) throw e;
      await new Promise((r) => setTimeout(r, 500));
    }
  }
}

async function startOnce(opts) {
  const home = opts.home || tempDir("home");
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, "config"), VISTROPE_NO_BROWSER: "1", ...(opts.env || {}) };
  const child = spawn(opts.binary || BINARY, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the program did not start: " + out)), 15000);
    const read = (d) => {
      out += d;
      const m = out.match(/running at (http:\/\/\S+)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    };
    child.stdout.on("data", read);
    child.stderr.on("data", read);
    // Exit status 0 before the address: another instance holds the port and
    // took the page over.
    child.on("exit", (code) => {
      clearTimeout(timer);
      const e = new Error(`the program exited with ${code}: ${out}`);
      e.handedOver = code === 0;
      reject(e);
    });
  });
  child.removeAllListeners("exit");
  const u = new URL(url);
  const app = {
    child, home, url, origin: u.origin, token: u.searchParams.get("t"),
    configDir: path.join(home, "config", "Glimmerband"),
    async call(p, body) {
      const r = await fetch(`${u.origin}/api/${p}`, { method: "POST", headers: { "X-Token": app.token, "Content-Type": "application/json" }, body: JSON.stringify(body || {}) });
      return r.json();
    },
    async stop() {
      if (child.exitCode !== null) return;
      const gone = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await Promise.race([gone, new Promise((r) => setTimeout(r, 3000))]);
      if (child.exitCode === null) child.kill("SIGKILL");
      await gone;
    },
  };
  return app;
}

export async function openBrowser(opts = {}) {
  const dir = tempDir("profile");
  const ctx = await chromium.launchPersistentContext(dir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
    viewport: { width: opts.width || 1280, height: opts.height || 900 },
    colorScheme: opts.colorScheme || "light",
  });
  return ctx;
}

// Polls fn(arg) in the page until it returns a truthy value. (playwright's
// waitForFunction evaluates strings, which the page's policy forbids.)
export async function until(page, fn, arg, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + fn.toString().slice(0, 200));
    await new Promise((r) => setTimeout(r, 50));
  }
}

// What each ticked screen gets is on the page once the program has answered
// for the page as it is now.
export async function outcomeReady(page) {
  await until(page, () => !state.src || !jobScreens().length || (outcome() !== null && !oc.busy), undefined, 40000);
}

// One program and one browser for a group of tests.
export async function session(opts = {}) {
  const app = await startApp(opts);
  const ctx = await openBrowser(opts);
  const page = ctx.pages()[0] || (await ctx.newPage());
  page.on("dialog", (d) => (session.onDialog ? session.onDialog(d) : d.accept()));
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => { if (m.type() === "error" && !/Failed to load resource/.test(m.text())) errors.push(m.text()); });
  return {
    app, ctx, page, errors,
    async open(url = app.url) { await page.goto(url); await until(page, () => document.querySelectorAll("#tabs [role=tab]").length > 0); },
    async load(file) {
      await page.fill("#pathBox", file);
      await page.press("#pathBox", "Enter");
      await until(page, (f) => document.getElementById("srcName").textContent === f.split("/").pop() && !document.getElementById("loadBtn").disabled, file, 40000);
      await outcomeReady(page);
    },
    async close() { await ctx.close().catch(() => {}); await app.stop(); },
  };
}

// Waits until the debounced save has reached screens.json.
export async function savedScreens(app, pred, ms = 5000) {
  const file = path.join(app.configDir, "screens.json");
  const end = Date.now() + ms;
  for (;;) {
    try {
      const list = JSON.parse(fs.readFileSync(file, "utf8")).screens;
      if (!pred || pred(list)) return list;
    } catch { /* not written yet */ }
    if (Date.now() > end) throw new Error("screens.json never matched");
    await new Promise((r) => setTimeout(r, 100));
  }
}

export const shotDir = path.resolve(here, "test-results");
export async function shot(page, name) {
  fs.mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, name + ".png"), fullPage: true });
}

// The test service: the stand-in on a port of its own, signing with the test
// key that the test releases trust, behind a relay on the fixed port the
// releases ask. The relay counts feed requests and can hold the update
// download at three points (before it starts, after half of it, before the
// end) so that a test can look at the page in between.
const SERVICE_PORT = 47614;
const deferred = () => { let resolve; const p = new Promise((r) => (resolve = r)); return { p, resolve }; };
function testKeySeed() {
  const cmake = fs.readFileSync(path.resolve(here, "../CMakeLists.txt"), "utf8");
  return cmake.match(/set\(GB_TEST_KEY_SEED "([^"]+)"\)/)[1];
}
export async function serviceRelay() {
  const dir = tempDir("service");
  fs.writeFileSync(path.join(dir, "standin.key"), testKeySeed() + "\n");
  const standin = spawn(STANDIN, ["--dir", dir, "--port", "0"], { stdio: ["ignore", "pipe", "pipe"] });
  const upstream = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("the stand-in did not start: " + out)), 10000);
    const read = (d) => { out += d; const m = out.match(/ at (http:\/\/\S+)/); if (m) { clearTimeout(timer); resolve(new URL(m[1])); } };
    standin.stdout.on("data", read);
    standin.stderr.on("data", read);
    standin.on("exit", (code) => { clearTimeout(timer); reject(new Error(`the stand-in exited with ${code}: ${out}`)); });
  });
  standin.removeAllListeners("exit");
  const svc = {
    dir, feeds: 0, gate: null,
    write(name, obj) { fs.writeFileSync(path.join(dir, name), JSON.stringify(obj)); },
    // Holds the next download: arrived, then first() sends half, halfSent,
    // then rest() sends the remainder.
    holdDownload() {
      const g = { arrived: deferred(), go: deferred(), halfSent: deferred(), more: deferred() };
      svc.gate = { ...g, first: () => g.go.resolve(), rest: () => g.more.resolve() };
      return svc.gate;
    },
    async close() {
      svc.server.closeAllConnections();
      await new Promise((r) => svc.server.close(r));
      standin.kill("SIGTERM");
    },
  };
  const forward = (req, body) => new Promise((resolve, reject) => {
    const up = http.request({ host: upstream.hostname, port: upstream.port, path: req.url, method: req.method,
      headers: { "content-type": req.headers["content-type"] || "application/json" } }, (res) => {
      const parts = [];
      res.on("data", (d) => parts.push(d));
      res.on("end", () => resolve({ status: res.statusCode, type: res.headers["content-type"], body: Buffer.concat(parts) }));
    });
    up.on("error", reject);
    up.end(body);
  });
  svc.server = http.createServer(async (req, res) => {
    const parts = [];
    for await (const d of req) parts.push(d);
    if (req.url === "/api/feed") svc.feeds++;
    let r;
    try { r = await forward(req, Buffer.concat(parts)); } catch { res.destroy(); return; }
    const g = req.url === "/api/update/file" && r.status === 200 ? svc.gate : null;
    if (!g) { res.writeHead(r.status, { "Content-Type": r.type || "application/json" }); res.end(r.body); return; }
    svc.gate = null;
    g.arrived.resolve();
    await g.go.p;
    res.writeHead(200, { "Content-Type": r.type, "Content-Length": r.body.length });
    const half = r.body.length >> 1;
    res.write(r.body.subarray(0, half));
    // A byte on its own a moment later, so that the program reports the
    // share it has at the half.
    await new Promise((ok) => setTimeout(ok, 400));
    res.write(r.body.subarray(half, half + 1));
    g.halfSent.resolve();
    await g.more.p;
    res.end(r.body.subarray(half + 1));
  });
  // A start-up test of the program may hold the port for a while.
  for (let attempt = 1; ; attempt++) {
    try {
      await new Promise((resolve, reject) => {
        svc.server.once("error", reject);
        svc.server.listen(SERVICE_PORT, "127.0.0.1", resolve);
      });
      return svc;
    } catch (e) {
      if (e.code !== "EADDRINUSE" || attempt >= 120) { standin.kill("SIGTERM"); throw e; }
      await new Promise((r) => setTimeout(r, 500));
    }
  }
}

// A copy of a test release in a folder of its own, where it may replace
// itself.
export function installed(release, folder = "app") {
  const dir = path.join(tempDir("install"), folder);
  fs.mkdirSync(dir, { recursive: true });
  const exe = path.join(dir, "glimmerband");
  fs.copyFileSync(release, exe);
  fs.chmodSync(exe, 0o755);
  return exe;
}
