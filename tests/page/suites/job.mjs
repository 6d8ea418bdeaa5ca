// Starting and following a job from the page, its files, and the
// Diagnostics terminal, against the real program and ffmpeg.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { session, clip, until, tempDir } from "../lib.mjs";

const text = (page, sel) => page.locator(sel).innerText();
const S = (venue, screen, w, h, extra = {}) => ({ venue, screen, w, h, on: true, ...extra });

// A stand-in for the desktop's file manager: records the D-Bus call.
function fakeDesktop() {
  const dir = tempDir("bin");
  const record = path.join(dir, "gdbus.args");
  fs.writeFileSync(path.join(dir, "gdbus"), `#!/bin/sh\nprintf '%s\\n' "$@" > '${record}'\n`, { mode: 0o755 });
  return { dir, record };
}

async function openWith(s, screens, settings = {}) {
  await s.app.call("screens/save", { screens });
  await s.page.evaluate((st) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(st)) localStorage.setItem("vistrope." + k, JSON.stringify(v));
  }, settings);
  await s.open();
}
const status = (s) => s.app.call("status");
// A colour variable of the page as computed colours are written.
const varColour = (page, name) => page.evaluate((n) => {
  const d = document.createElement("div");
  d.style.color = `var(${n})`;
  document.body.append(d);
  const v = getComputedStyle(d).color;
  d.remove();
  return v;
}, name);
async function idle(s) {
  await s.app.call("cancel");
  for (let i = 0; i < 300 && (await status(s)).running; i++) await new Promise((r) => setTimeout(r, 100));
}

export default function () {
  describe("a job from the page", () => {
    let s, desk;
    before(async () => {
      desk = fakeDesktop();
      s = await session({ env: { PATH: `${desk.dir}:${process.env.PATH}` } });
      await s.page.goto(s.app.url);
    });
    after(async () => { await s?.close(); });

    it("runs to Done with one block per output and a working Show in link", async () => {
      const src = clip("hd25.mp4");
      await openWith(s, [S("Oval", "Fence", 320, 32, { len: 2 }), S("Oval", "Gate", 480, 48, { len: 2 }), S("Park", "Gate", 480, 48, { len: 2 })],
        { fileNames: "venue", stripped: true });
      // The first preview ends just after the start, and its picture grows
      // the page above Your files.
      let started;
      const start = new Promise((r) => (started = r));
      await s.page.route("**/api/preview", async (r) => { await start; await new Promise((ok) => setTimeout(ok, 200)); await r.continue(); });
      await s.load(src);
      assert.equal(await text(s.page, "#mainBtn"), "Create 3 videos");
      await s.page.click("#mainBtn");
      started();
      await until(s.page, () => !document.getElementById("progress").classList.contains("hidden"));
      // The page scrolls to Your files, which comes to rest under the top bar.
      await until(s.page, () => !pv.busy && !document.getElementById("pvImg").classList.contains("hidden"), undefined, 20000);
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await s.page.locator("#filesCard").evaluate((c) => Math.round(c.getBoundingClientRect().top)), 72);
      await s.page.unroute("**/api/preview");
      assert.equal(await s.page.locator("#mainBtn").isHidden(), true);
      assert.equal(await s.page.locator("#cancelBtn").isVisible(), true);
      await until(s.page, () => /^2 of 2 made in \d+ s$/.test(document.getElementById("filesHint").textContent), undefined, 60000);
      assert.equal(await s.page.title(), "Glimmerband");
      assert.equal(await s.page.locator("#mainBtn").isVisible(), true);
      assert.equal(await s.page.locator("#progress").isHidden(), true);

      const blocks = await s.page.locator(".outb").evaluateAll((els) => els.map((e) => ({
        title: e.querySelector(".o1 b").textContent, line: e.querySelector(".o1 + .muted").textContent,
        files: e.querySelector(".fn").textContent, status: e.querySelector(".o1 > span").textContent,
        bar: e.querySelector(".track > div").style.width,
      })));
      const stem = "hd25";
      assert.deepEqual(blocks, [
        { title: "Oval Fence", line: "320 × 32 · 25 fps · 2 s · MP4 H.264", files: `${stem}_Oval Fence_320x32.mp4  +  ${stem}_Oval Fence_320x32_STRIPPED_1920x1080.mp4`,
          status: "Done Show in " + (await s.page.evaluate(() => state.fileManager)), bar: "100%" },
        { title: "Oval Gate, Park Gate", line: "480 × 48 · 25 fps · 2 s · MP4 H.264",
          files: `${stem}_Oval Gate_480x48.mp4  +  ${stem}_Park Gate_480x48.mp4  +  ${stem}_Oval Gate_480x48_STRIPPED_1920x1080.mp4  +  ${stem}_Park Gate_480x48_STRIPPED_1920x1080.mp4`,
          status: blocks[0].status, bar: "100%" },
      ]);
      for (const f of blocks.flatMap((b) => b.files.split("  +  "))) assert.ok(fs.existsSync(path.join(path.dirname(src), f)), f);

      await s.page.locator(".outb").first().getByRole("button", { name: /^Show in / }).click();
      const want = "file://" + path.join(path.dirname(src), `${stem}_Oval Fence_320x32.mp4`).replace(/ /g, "%20");
      await until(s.page, () => true);
      for (let i = 0; i < 50 && !fs.existsSync(desk.record); i++) await new Promise((r) => setTimeout(r, 100));
      assert.ok(fs.readFileSync(desk.record, "utf8").includes(`['${want}']`));
    });

    it("shows each file's check, and a file damaged later fails when checked again", async () => {
      const src = clip("hd25.mp4");
      await openWith(s, [S("Oval", "Fence", 320, 32, { len: 2 })]);
      await s.load(src);
      await s.page.click("#mainBtn");
      await until(s.page, () => /^1 of 1 made/.test(document.getElementById("filesHint").textContent), undefined, 60000);
      const line = s.page.locator(".outb .chk");
      assert.match(await line.innerText(), /^Checked: 320 × 32 · 25 fps · 50 frames · H\.264 Main \d\.\d · AAC 48 kHz stereo\s*Check again$/);
      assert.equal(await line.evaluate((e) => getComputedStyle(e).color), await varColour(s.page, "--muted"));

      const file = path.join(path.dirname(src), "hd25_320x32.mp4");
      const bytes = fs.readFileSync(file);
      fs.writeFileSync(file, bytes.subarray(0, bytes.length >> 1));
      await line.getByRole("button", { name: "Check again" }).click();
      await until(s.page, () => document.querySelector(".outb .chk.bad") !== null, undefined, 20000);
      const bad = s.page.locator(".outb .chk.bad");
      assert.match(await bad.innerText(), /^Failed the check:\s*Check again\s*the file is cut short: its last /);
      assert.equal(await s.page.locator(".outb .o1 > span").innerText(), "Failed the check Show in " + (await s.page.evaluate(() => state.fileManager)));
      assert.equal(await bad.evaluate((e) => getComputedStyle(e).color), await varColour(s.page, "--err"));
      assert.ok(fs.existsSync(file));
    });

    it("Cancel ends a running job, which is then shown as cancelled, not failed", async () => {
      await openWith(s, [S("Long", "Ribbon", 13408, 80, { len: 30, fps: 50 })]);
      await s.load(clip("hd25.mp4"));
      await s.page.click("#mainBtn");
      await until(s.page, () => /^Making file 1 of 1: Long Ribbon/.test(document.getElementById("progTitle").textContent), undefined, 20000);
      assert.match(await s.page.title(), /^\d+% · Glimmerband$/);
      assert.match(await text(s.page, "#progTime"), /^\d+ s so far/);
      await s.page.click("#cancelBtn");
      await until(s.page, () => /^Cancelled after \d+ s$/.test(document.getElementById("filesHint").textContent), undefined, 20000);
      assert.equal(await s.page.locator(".outb .o1 > span").innerText(), "Cancelled");
      assert.equal(await s.page.locator(".outb .o1 > span").evaluate((e) => getComputedStyle(e).color), await varColour(s.page, "--muted"));
      assert.equal(await s.page.locator(".outb .oerr").count(), 0);
      assert.match(await text(s.page, "#filesFrom"), /^From hd25\.mp4 · started today at \d\d:\d\d$/);
      assert.equal((await status(s)).running, false);
      assert.equal(await s.page.locator("#mainBtn").isEnabled(), true);
    });

    it("a job found running when the page opens is shown and polled", async () => {
      await openWith(s, [S("Long", "Ribbon", 13408, 80, { len: 30, fps: 50 })]);
      const started = await s.app.call("start", { path: clip("hd25.mp4"), screens: [S("Long", "Ribbon", 13408, 80, { len: 30, fps: 50 })],
        options: { fps: 0, screenFps: true, duration: 30, screenLen: true, fit: "auto", format: "mp4", fileNames: "size", timecode: "screen", content: "static" } });
      assert.deepEqual(started, { ok: true });
      await s.open();
      await until(s.page, () => /^Making file 1 of 1: Long Ribbon  \d+%$/.test(document.getElementById("progTitle").textContent), undefined, 20000);
      assert.equal(await text(s.page, "#sumMain"), "Making your videos…");
      assert.equal(await s.page.locator("#filesCard").isVisible(), true);
      const before = await text(s.page, "#progTime");
      await until(s.page, (b) => document.getElementById("progTime").textContent !== b, before, 5000);
      await idle(s);
      await until(s.page, () => !document.getElementById("mainBtn").classList.contains("hidden"));
    });

    it("a request the program refuses is said before Create; a start refused later goes to the banner", async () => {
      await openWith(s, [S("Odd", "Size", 321, 33, { len: 2 })]);
      await s.load(clip("hd25.mp4"));
      assert.match(await text(s.page, "#sumMain"), /^⚠ Can’t make these files: Odd Size: 321x33 isn't a usable size/);
      assert.equal(await s.page.locator("#mainBtn").isDisabled(), true);

      // The video is gone by the time Create is clicked.
      const dir = tempDir("gone");
      const src = path.join(dir, "gone.mp4");
      fs.copyFileSync(clip("hd25.mp4"), src);
      await openWith(s, [S("Oval", "Fence", 320, 32, { len: 2 })]);
      await s.load(src);
      fs.rmSync(src);
      await s.page.click("#mainBtn");
      await until(s.page, () => !document.getElementById("banner").classList.contains("hidden"));
      assert.equal(await text(s.page, "#banner"), "file not found");
      assert.equal(await s.page.locator("#mainBtn").isEnabled(), true);
    });
  });

  describe("progress arithmetic", () => {
    let s;
    before(async () => { s = await session(); await s.page.goto(s.app.url); });
    after(async () => { await s?.close(); });

    it("follows the weights, the share and the time left", async () => {
      const run = (o) => ({ size: { w: 1920, h: 80 }, ...o });
      const cases = [
        { name: "2 % done: no time left yet", st: { running: true, started: 1000, now: 61000, outputs: [run({ status: "running", progress: 0.02, stage: "Rendering whole tiles", screens: ["A"] })] },
          want: { pct: "2%", left: "", time: "1 min 00 s so far", title: "Making file 1 of 1: A", step: "Rendering whole tiles · 2% of this file" } },
        { name: "50 % after 60 s", st: { running: true, started: 1000, now: 61000, outputs: [run({ status: "running", progress: 0.5 })] },
          want: { pct: "50%", left: "about 60 s left", time: "1 min 00 s so far · about 60 s left", title: "Making file 1 of 1: 1920 × 80", step: "Working · 50% of this file" } },
        { name: "the program's measured time left wins over the share", st: { running: true, started: 1000, now: 61000, left: 200, outputs: [run({ status: "running", progress: 0.5 })] },
          want: { left: "about 3 min left", time: "1 min 00 s so far · about 3 min left" } },
        { name: "10 % after 30 s", st: { running: true, started: 1000, now: 31000, outputs: [run({ status: "analysing", progress: 0.1, stage: "Working out the smart extend" })] },
          want: { pct: "10%", left: "about 5 min left", time: "30 s so far · about 5 min left", step: "Working out the smart extend" } },
        { name: "no weight counts 1, an error counts complete", st: { running: true, started: 1000, now: 3000, outputs: [
            run({ status: "done", weight: 3 }), run({ status: "error" }), run({ status: "running", progress: 0.5, screens: ["B", "C"] })] },
          want: { pct: "90%", width: "90%", left: "", time: "2 s so far", title: "Making file 3 of 3: B, C" } },
        { name: "waiting outputs only", st: { running: true, outputs: [run({ status: "waiting" })] },
          want: { pct: "0%", title: "Starting…", step: "", time: "0 s so far" } },
        { name: "no outputs", st: { running: true, outputs: [] }, want: { pct: "0%", width: "0%" } },
        { name: "an hour-long job", st: { running: true, started: 1000, now: 1000 + 3725000, outputs: [run({ status: "running", progress: 0.5 })] },
          want: { time: "62 min 05 s so far · about 62 min left" } },
      ];
      for (const c of cases) {
        const got = await s.page.evaluate((st) => jobProgress(st, 5000), c.st);
        for (const [k, v] of Object.entries(c.want)) assert.equal(got[k], v, `${c.name}: ${k}`);
      }
    });
  });

  describe("Diagnostics", () => {
    let s;
    before(async () => { s = await session(); });
    after(async () => { await s?.close(); });

    it("shows the real log with its kinds and the time", async () => {
      await s.open();
      await s.load(clip("hd25.mp4"));
      await until(s.page, () => document.querySelectorAll("#termLines > div").length >= 2, undefined, 5000);
      const first = await s.page.locator("#termLines > div").first().innerText();
      assert.match(first, /^\d\d:\d\d:\d\d {2}\S/);
    });

    it("a log of 3500 lines shows the last 1500 and copies the last 3000", async () => {
      // The program keeps fewer lines than this, so the reply is scripted.
      let calls = 0;
      await s.page.route("**/api/log", async (route) => {
        calls++;
        const since = JSON.parse(route.request().postData() || "{}").since || 0;
        const lines = since ? [] : Array.from({ length: 3500 }, (_, i) => ({ n: i + 1, t: Date.UTC(2026, 0, 1, 9, 5, 7), k: i % 2 ? "cmd" : "ff", s: "line " + (i + 1) }));
        await route.fulfill({ contentType: "application/json", body: JSON.stringify({ lines: lines.length ? lines : null, last: 3500 }) });
      });
      await s.ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: s.app.origin });
      await s.page.evaluate(() => localStorage.setItem("vistrope.diagOpen", "false"));
      await s.page.reload();
      await until(s.page, () => document.querySelectorAll("#tabs [role=tab]").length > 0);
      calls = 0; // a call the page made before the reload may land late
      await new Promise((r) => setTimeout(r, 1500));
      assert.equal(calls, 0, "nothing is fetched while hidden");
      assert.equal(await text(s.page, "#diagToggle"), "Show");
      await s.page.click("#diagToggle");
      await until(s.page, () => document.querySelectorAll("#termLines > div").length > 0, undefined, 5000);
      const shown = await s.page.locator("#termLines > div").evaluateAll((els) => [els.length, els[0].textContent, els[els.length - 1].textContent]);
      const hhmmss = await s.page.evaluate(() => logTime(Date.UTC(2026, 0, 1, 9, 5, 7)));
      assert.deepEqual(shown, [1500, `${hhmmss}  line 2001`, `${hhmmss}  $ line 3500`]);
      assert.equal(await s.page.locator("#term").evaluate((t) => t.scrollHeight - t.scrollTop - t.clientHeight <= 40), true);

      await s.page.click("#copyLog");
      await until(s.page, () => document.getElementById("copyLog").textContent === "Copied");
      const copied = (await s.page.evaluate(() => navigator.clipboard.readText())).split("\n");
      assert.equal(copied.length, 3000);
      assert.equal(copied[0], `${hhmmss}  line 501`);
      assert.equal(copied[2999], `${hhmmss}  $ line 3500`);

      // New lines keep the view at the bottom only when it was there.
      const more = (from) => Array.from({ length: 20 }, (_, i) => ({ n: from + i, t: 0, k: "info", s: "more " + (from + i) }));
      // Returns whether the line at the top of the view stayed, and whether
      // the view is at the bottom.
      const after = (scroll, lines) => s.page.evaluate(([top, got]) => {
        const t = document.getElementById("term");
        t.scrollIntoView();
        t.scrollTop = top === "bottom" ? t.scrollHeight : top;
        const r = t.getBoundingClientRect();
        const atTop = () => document.elementFromPoint(r.left + 30, r.top + 14).closest("#termLines > div");
        const first = atTop();
        addLogLines(got);
        return [atTop() === first, t.scrollHeight - t.scrollTop - t.clientHeight <= 1];
      }, [scroll, lines]);
      assert.deepEqual(await after(3000, more(3501)), [true, false]);
      assert.deepEqual(await after("bottom", more(3521)), [false, true]);

      await s.page.click("#clearLog");
      assert.equal(await s.page.locator("#termLines > div").count(), 0);
      assert.equal(await s.page.evaluate(() => diag.last), 3500);
      assert.equal(await s.page.evaluate(() => localStorage.getItem("vistrope.diagOpen")), "true");
      await s.page.unroute("**/api/log");
    });
  });
}
