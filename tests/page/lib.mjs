// Shared fixture for the page tests: the real program with a private home,
// Debian's chromium through playwright-core, and clips made by ffmpeg.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const BINARY = process.env.GB_BINARY || path.resolve(here, "../../build/glimmerband");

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
