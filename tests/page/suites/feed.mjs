// The feed poll: new venue lists reload the screens, the venue note, and the
// update chip, against a build that talks to a local stand-in service.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import http from "node:http";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { session, until } from "../lib.mjs";

// A key pair for tests only; the feed build below carries its public half.
const PUBLIC_KEY = "8bhMtt6AXb0b6I+qEmkf9MRhaXgPF8c2gyzic9JZwEc=";
const PRIVATE_KEY = crypto.createPrivateKey({
  key: Buffer.from("MC4CAQAwBQYDK2VwBCIEICPZMd1jxX1WTDJSzK3joDqISkDpYpKDcJ9GTQcRqHQs", "base64"), format: "der", type: "pkcs8" });
const SERVICE_PORT = 47991;

// The program built to ask the stand-in service (a second build folder,
// mostly served from the compiler cache).
function feedBinary() {
  if (process.env.GB_FEED_BINARY) return process.env.GB_FEED_BINARY;
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
  const dir = path.join(root, "build-page-feed");
  let launcher = [];
  try { execFileSync("ccache", ["--version"], { stdio: "ignore" }); launcher = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]; } catch { /* plain compiler */ }
  const env = { ...process.env, CCACHE_BASEDIR: root };
  execFileSync("cmake", ["-S", root, "-B", dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", ...launcher,
    `-DGB_FEED_URL=http://127.0.0.1:${SERVICE_PORT}`, `-DGB_PUBLIC_KEY=${PUBLIC_KEY}`], { stdio: "ignore", env });
  execFileSync("ninja", ["-C", dir, "glimmerband"], { stdio: "ignore", env });
  return path.join(dir, "glimmerband");
}

const b64url = (buf) => Buffer.from(buf).toString("base64url");
function envelope(tag, payload) {
  const head = `${tag}.${b64url(JSON.stringify(payload))}`;
  return `${head}.${b64url(crypto.sign(null, Buffer.from(head), PRIVATE_KEY))}`;
}

// The maker's service: answers the feed with whatever the test sets.
function standIn() {
  const svc = { reply: {}, feeds: 0 };
  svc.server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      res.setHeader("Content-Type", "application/json");
      if (req.url === "/api/feed") { svc.feeds++; res.end(JSON.stringify(svc.reply)); }
      else if (req.url === "/api/suggest") res.end(JSON.stringify({ ok: true }));
      else { res.statusCode = 404; res.end("{}"); }
    });
  });
  return new Promise((resolve, reject) => {
    svc.server.once("error", reject);
    svc.server.listen(SERVICE_PORT, "127.0.0.1", () => resolve(svc));
  });
}

export default function () {
  describe("feed", () => {
    let s, svc, builtin, screensCalls = 0, rev = 0;
    const venues = (extra) => envelope("QXV1", { r: ++rev, d: 1772668800, s: [...builtin, ...extra] });
    const check = async () => { const r = await s.app.call("feed/check"); assert.equal(r.error, undefined); return r; };
    const poll = () => s.page.evaluate(() => pollFeed());

    before(async () => {
      const binary = feedBinary();
      svc = await standIn();
      s = await session({ binary });
      // Let the program's own first check (3 s after start) find nothing new.
      for (let i = 0; i < 100 && svc.feeds === 0; i++) await new Promise((r) => setTimeout(r, 100));
      assert.equal(svc.feeds, 1);
      s.page.on("request", (r) => { if (r.url().endsWith("/api/screens")) screensCalls++; });
      builtin = (await s.app.call("screens")).defaults;
    });
    after(async () => { svc?.server.close(); await s?.close(); });

    it("the first poll never reloads the screens; a later new revision does", async () => {
      svc.reply = { venues: venues([{ league: "AFL", venue: "X Oval", screen: "Field", w: 2000, h: 96, fps: 50, len: 30, on: false }]) };
      const f = await check();
      assert.equal(f.screensRev, 1);
      await s.open();
      await until(s.page, () => !document.getElementById("venueNote").classList.contains("hidden"), undefined, 5000);
      assert.equal(screensCalls, 1);
      assert.equal(await s.page.locator("#venueNoteText").innerText(), "Venue list updated: added X Oval (AFL).");
      await s.page.locator('#tabs [data-tab="AFL"]').click();
      assert.equal(await s.page.locator(".venue .vh", { hasText: "X Oval" }).count(), 1);

      svc.reply = { venues: venues([{ league: "AFL", venue: "X Oval", screen: "Field", w: 2000, h: 96, fps: 50, len: 30, on: false },
        { league: "NRL", venue: "Y Park", screen: "Field", w: 1920, h: 90, fps: 25, len: 30, on: false }]) };
      assert.equal((await check()).screensRev, 2);
      await poll();
      await until(s.page, () => document.querySelector('#tabs [data-tab="NRL"]') && state.screens.some((x) => x.venue === "Y Park"));
      assert.equal(screensCalls, 2);
      assert.equal(await s.page.locator("#venueNoteText").innerText(), "Venue list updated: added Y Park (NRL).");
    });

    it("a new revision while the editor is open is not loaded, nor after it closes", async () => {
      await s.page.click("#editBtn");
      svc.reply = { venues: venues([{ league: "AFL", venue: "Z Ground", screen: "Field", w: 2000, h: 96, on: false }]) };
      assert.equal((await check()).screensRev, 3);
      await poll();
      await s.page.click("#editBtn");
      await poll();
      assert.equal(screensCalls, 2);
    });

    it("a dismissed note stays hidden until a later one comes", async () => {
      await s.page.click("#venueNoteOk");
      assert.equal(await s.page.locator("#venueNote").isHidden(), true);
      await s.page.reload();
      await until(s.page, () => document.querySelectorAll("#tabs [role=tab]").length > 0);
      await poll();
      assert.equal(await s.page.locator("#venueNote").isHidden(), true);
      svc.reply = { venues: venues([{ league: "Cricket", venue: "W Field", screen: "Board", w: 2000, h: 96, on: false }]) };
      await check();
      await poll();
      assert.equal(await s.page.locator("#venueNote").isVisible(), true);
      assert.match(await s.page.locator("#venueNoteText").innerText(), /^Venue list updated: added W Field \(Cricket\)/);
      // No offer and no update: the chip stays hidden.
      assert.equal(await s.page.locator("#updChip").isHidden(), true);
    });
  });
}
