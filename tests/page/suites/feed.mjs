// The feed poll, the venue note, the update chip and restarting, against the
// test builds of the program (1.5.0 and 1.6.0, made for the test service on
// its fixed port and signed with the test key) and the real stand-in service.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { session, until, clip, serviceRelay, installed, RELEASE_150, RELEASE_160 } from "../lib.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const text = (page, sel) => page.locator(sel).innerText();
const chip = (page) => page.locator("#updChip").evaluate((c) => ({
  shown: !c.classList.contains("hidden"), text: c.textContent, title: c.title, warn: c.classList.contains("warn") }));
const LONG_JOB = {
  screens: [{ venue: "Long", screen: "Ribbon", w: 13408, h: 80, fps: 50, len: 30, on: true }],
  options: { fps: 0, screenFps: true, duration: 30, screenLen: true, fit: "auto", format: "mp4", fileNames: "size", timecode: "screen", content: "static" },
};
// Ends the copy of the program that serves `origin` with `token` (a relaunched
// copy is nobody's child) and waits until its port is free.
async function quitServing(origin, token) {
  await fetch(origin + "/api/quit", { method: "POST", headers: { "X-Token": token, "Content-Type": "application/json" }, body: "{}" }).catch(() => {});
  for (let i = 0; i < 100; i++) {
    try { await fetch(origin + "/hello"); } catch { return; }
    await sleep(100);
  }
}

export default function () {
  describe("feed", () => {
    let s, svc, builtin, screensCalls = 0, rev = 0;
    const venues = (extra) => svc.write("venues.json", { r: ++rev, d: 1772668800, s: [...builtin, ...extra] });
    const check = async () => { const r = await s.app.call("feed/check"); assert.equal(r.error, undefined); return r; };
    const poll = () => s.page.evaluate(() => pollFeed());

    before(async () => {
      svc = await serviceRelay();
      s = await session({ binary: installed(RELEASE_150) });
      // Restarting needs the fixed port: the relaunched program waits for it.
      assert.equal(new URL(s.app.url).port, "47613");
      // Let the program's own first check (3 s after start) find nothing new.
      for (let i = 0; i < 100 && svc.feeds === 0; i++) await sleep(100);
      assert.equal(svc.feeds, 1);
      s.page.on("request", (r) => { if (r.url().endsWith("/api/screens")) screensCalls++; });
      builtin = (await s.app.call("screens")).defaults;
    });
    after(async () => {
      if (s) await quitServing(s.app.origin, s.app.token);
      await s?.close();
      await svc?.close();
    });

    it("the first poll never reloads the screens; a later new revision does", async () => {
      venues([{ league: "AFL", venue: "X Oval", screen: "Field", w: 2000, h: 96, fps: 50, len: 30 }]);
      const f = await check();
      assert.equal(f.screensRev, 1);
      await s.open();
      await until(s.page, () => !document.getElementById("venueNote").classList.contains("hidden"), undefined, 5000);
      assert.equal(screensCalls, 1);
      assert.equal(await text(s.page, "#venueNoteText"), "Venue list updated: added X Oval (AFL).");
      await s.page.locator('#tabs [data-tab="AFL"]').click();
      assert.equal(await s.page.locator(".venue .vh", { hasText: "X Oval" }).count(), 1);

      venues([{ league: "AFL", venue: "X Oval", screen: "Field", w: 2000, h: 96, fps: 50, len: 30 },
        { league: "NRL", venue: "Y Park", screen: "Field", w: 1920, h: 90, fps: 25, len: 30 }]);
      assert.equal((await check()).screensRev, 2);
      await poll();
      await until(s.page, () => document.querySelector('#tabs [data-tab="NRL"]') && state.screens.some((x) => x.venue === "Y Park"));
      assert.equal(screensCalls, 2);
      assert.equal(await text(s.page, "#venueNoteText"), "Venue list updated: added Y Park (NRL).");
    });

    it("a new revision while the editor is open is not loaded, nor after it closes", async () => {
      await s.page.click("#editBtn");
      venues([{ league: "AFL", venue: "Z Ground", screen: "Field", w: 2000, h: 96 }]);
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
      venues([{ league: "Cricket", venue: "W Field", screen: "Board", w: 2000, h: 96 }]);
      await check();
      await poll();
      assert.equal(await s.page.locator("#venueNote").isVisible(), true);
      assert.match(await text(s.page, "#venueNoteText"), /^Venue list updated: added W Field \(Cricket\)/);
      // No offer and no update: the chip stays hidden.
      assert.equal(await s.page.locator("#updChip").isHidden(), true);
    });

    it("an offer shows its download, then ready", async () => {
      const gate = svc.holdDownload();
      svc.write("update.json", { v: "1.6.0", n: "Faster previews", file: RELEASE_160 });
      const checked = s.app.call("feed/check");
      await gate.arrived.p;
      await poll();
      assert.deepEqual(await chip(s.page), { shown: true, text: "Downloading update 1.6.0… 0%", title: "", warn: false });
      gate.first();
      await gate.halfSent.p;
      await sleep(300);
      await poll();
      assert.equal((await chip(s.page)).text, "Downloading update 1.6.0… 50%");
      gate.rest();
      assert.equal((await checked).updateReady, true);
      await poll();
      assert.deepEqual(await chip(s.page), { shown: true, text: "Update 1.6.0 ready · Restart", warn: false,
        title: "What’s new:\nFaster previews\n\nClick to install it now. Otherwise it installs the next time Glimmerband starts." });
    });

    it("during a job the ready chip refuses and installs nothing", async () => {
      assert.deepEqual(await s.app.call("start", { path: clip("hd25.mp4"), ...LONG_JOB }), { ok: true });
      await s.open();
      await until(s.page, () => state.polling && /ready/.test(document.getElementById("updChip").textContent), undefined, 5000);
      await s.page.click("#updChip");
      assert.equal(await text(s.page, "#banner"), "Wait until the videos are finished, then click the update button again.");
      assert.equal(await s.page.locator("#restartLayer").count(), 0);
      assert.equal((await s.app.call("feed")).version, "1.5.0");
      await s.app.call("cancel");
      await until(s.page, () => !state.polling, undefined, 20000);
    });

    it("the ready chip installs, and the page comes back on the new version with its token", async () => {
      const url = s.page.url();
      const reloaded = s.page.waitForEvent("load", { timeout: 60000 });
      await s.page.click("#updChip");
      assert.equal(await text(s.page, "#restartLayer"), "Installing Glimmerband 1.6.0 and restarting…");
      await reloaded;
      assert.equal(s.page.url(), url);
      await until(s.page, () => /^v1\.6\.0 · /.test(document.getElementById("verLine").textContent), undefined, 10000);
      assert.equal(await s.page.locator("#banner").isHidden(), true);
      await until(s.page, () => !document.getElementById("updChip").classList.contains("hidden"), undefined, 5000);
      assert.deepEqual(await chip(s.page), { shown: true, text: "Updated to 1.6.0", title: "Updated from 1.5.0", warn: false });
      await s.page.click("#updChip");
      assert.equal(await s.page.locator("#updChip").isHidden(), true);
      await poll();
      assert.equal(await s.page.locator("#updChip").isHidden(), true, "a later poll leaves it hidden");
    });
  });

  describe("feed: a copy that can't replace itself", () => {
    let s, svc;
    before(async () => {
      svc = await serviceRelay();
      svc.write("update.json", { v: "1.6.0", n: "Faster previews", file: RELEASE_160 });
      s = await session({ binary: installed(RELEASE_150, "AppTranslocation/x/app") });
    });
    after(async () => { await s?.close(); await svc?.close(); });

    it("the chip says the update can't install here and its click tells why", async () => {
      const f = await s.app.call("feed/check");
      const why = "To get updates automatically, move Glimmerband into your Applications folder and open it from there";
      assert.equal(f.updateError, why);
      await s.open();
      await until(s.page, () => !document.getElementById("updChip").classList.contains("hidden"), undefined, 5000);
      assert.deepEqual(await chip(s.page), { shown: true, text: "Update 1.6.0 can’t install here", title: why, warn: true });
      await s.page.click("#updChip");
      assert.equal(await text(s.page, "#banner"), "Update 1.6.0: " + why);
      assert.equal(await s.page.locator("#restartLayer").count(), 0);
    });
  });

  // A restart whose program never comes back can't be made with the real
  // one, so the feed and the install reply are scripted here, on a page whose
  // clock the test moves.
  describe("feed: a restart that doesn't come back", () => {
    let s;
    const READY = { version: "1.5.0", screensRev: 0, update: { v: "1.6.0", n: "" }, updateReady: true };
    before(async () => {
      s = await session();
      await s.page.clock.install();
      await s.page.route("**/api/feed", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify(READY) }));
      await s.open();
      await until(s.page, () => /ready/.test(document.getElementById("updChip").textContent), undefined, 5000);
    });
    after(async () => { await s?.close(); });

    it("a refused install goes to the banner and leaves the chip", async () => {
      // The real program has no update waiting.
      await s.page.click("#updChip");
      await until(s.page, () => !document.getElementById("banner").classList.contains("hidden"));
      assert.equal(await text(s.page, "#banner"), "there's no update ready to install");
      assert.equal((await chip(s.page)).text, "Update 1.6.0 ready · Restart");
      assert.equal(await s.page.locator("#restartLayer").count(), 0);
    });

    it("after 60 s the page says so, and stays so when the program comes back", async () => {
      let feeds = 0;
      await s.page.route("**/api/update/install", (r) => r.fulfill({ contentType: "application/json", body: '{"v":"1.6.0"}' }));
      await s.page.route("**/api/feed", (r) => { feeds++; return r.abort("connectionrefused"); });
      const url = s.page.url();
      await s.page.click("#updChip");
      assert.equal(await text(s.page, "#restartLayer"), "Installing Glimmerband 1.6.0 and restarting…");
      // Fake time moves in steps, real time lets each call come back.
      const pass = async (ms) => { for (let t = 0; t < ms; t += 500) { await s.page.clock.runFor(500); await sleep(30); } };
      await pass(5000);
      assert.ok(feeds >= 3, `${feeds} feed calls`);
      await s.page.clock.fastForward(56000);
      await pass(1000);
      const gone = "Glimmerband didn’t come back. Open it again from your Applications or Start menu.";
      assert.equal(await text(s.page, "#restartLayer"), gone);
      await s.page.route("**/api/feed", (r) => { feeds++; return r.fulfill({ contentType: "application/json", body: JSON.stringify({ ...READY, version: "1.6.0" }) }); });
      const was = feeds;
      await pass(20000);
      assert.equal(feeds, was, "no feed polls once restarting");
      assert.equal(await text(s.page, "#restartLayer"), gone);
      assert.equal(s.page.url(), url);
    });
  });
}
