// The Preview panel against the program's preview endpoints: scheduling,
// pages, saving a picture, and the source thumbnail in the layout strips.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { session, clip, until, tempDir } from "../lib.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const text = (page, sel) => page.locator(sel).innerText();
const S = (venue, screen, w, h, extra = {}) => ({ venue, screen, w, h, on: true, ...extra });
const RIBBONS = [S("Oval", "East", 13408, 80), S("Oval", "West", 13408, 96), S("Park", "Fascia", 10000, 128)];

// A stand-in for the desktop's file manager: records the D-Bus call.
function fakeDesktop() {
  const dir = tempDir("bin");
  const record = path.join(dir, "gdbus.args");
  fs.writeFileSync(path.join(dir, "gdbus"), `#!/bin/sh\nprintf '%s\\n' "$@" > '${record}'\n`, { mode: 0o755 });
  return { dir, record };
}

// Watches the page's preview requests: their bodies, replies and how many
// were under way at once.
function watchPreviews(page) {
  const w = { sent: [], replies: [], open: 0, most: 0 };
  const isPreview = (r) => new URL(r.url()).pathname === "/api/preview";
  page.on("request", (r) => {
    if (!isPreview(r)) return;
    w.sent.push(JSON.parse(r.postData()));
    w.most = Math.max(w.most, ++w.open);
  });
  page.on("requestfinished", async (r) => {
    if (!isPreview(r)) return;
    w.open--;
    // The slot is taken at once, so replies keep the order they finished in.
    const at = w.replies.push(null) - 1;
    w.replies[at] = await (await r.response()).json();
  });
  page.on("requestfailed", (r) => { if (isPreview(r)) w.open--; });
  return w;
}
// Nothing scheduled, nothing under way, and the picture of the last reply shown.
const settled = (page) => until(page, () => !pv.busy && !pv.timer && !pv.again &&
  (document.getElementById("pvImg").classList.contains("hidden") || document.getElementById("pvImg").complete), undefined, 30000);
const shownPicture = (page) => page.locator("#pvImg").evaluate((img) => {
  const u = new URL(img.src);
  return { id: u.searchParams.get("id"), page: u.searchParams.get("page"), shown: !img.classList.contains("hidden"), w: img.naturalWidth, h: img.naturalHeight };
});

async function openWith(s, screens) {
  await s.app.call("screens/save", { screens });
  await s.page.evaluate(() => localStorage.clear());
  await s.open();
}
async function slide(page, at) {
  await page.locator("#pvAt").evaluate((el, v) => { el.value = String(v); el.dispatchEvent(new Event("input", { bubbles: true })); }, at);
}

export default function () {
  describe("Preview panel", () => {
    let s, desk, w;
    before(async () => {
      desk = fakeDesktop();
      s = await session({ env: { PATH: `${desk.dir}:${process.env.PATH}` } });
      s.page.setDefaultTimeout(15000);
      await s.page.goto(s.app.url);
      w = watchPreviews(s.page);
    });
    after(async () => { await s?.close(); });

    it("says what is missing before it asks for anything", async () => {
      await openWith(s, [S("Oval", "East", 13408, 80, { on: false })]);
      await sleep(600);
      assert.equal(await text(s.page, "#pvMsg"), "Choose a video and tick some screens to see the preview.");
      await s.load(clip("hd25.mp4"));
      await sleep(600);
      assert.equal(await text(s.page, "#pvMsg"), "Tick some screens to see the preview.");
      for (const id of ["#pvImg", "#pvBadge", "#pvPager", "#pvSave"]) assert.equal(await s.page.locator(id).isHidden(), true, id);
      assert.equal(w.sent.length, 0);
    });

    it("shows the first page, with the thumbnail in the video panel and the layout strips", async () => {
      await openWith(s, [S("Oval", "Fence", 1000, 90, { len: 2 })]);
      await s.load(clip("hd25.mp4"));
      await settled(s.page);
      assert.equal(w.sent.length, 1);
      const pic = await shownPicture(s.page);
      assert.deepEqual(pic, { id: String(w.replies[0].id), page: "0", shown: true, w: 1920, h: 1080 });
      assert.equal(await s.page.locator("#pvMsg").isHidden(), true);
      assert.equal(await s.page.locator("#pvBadge").isHidden(), true);
      assert.equal(await s.page.locator("#pvPager").isHidden(), true);
      assert.equal(await text(s.page, "#pvNote"), "Long ribbons are cut into 1920 px rows, with a small whole-ribbon strip above them.");
      // The clip is 2 s long, so the slider ends there.
      assert.equal(await s.page.locator("#pvAt").getAttribute("max"), "2");

      // The source thumbnail: loaded, at most 160 px high.
      await until(s.page, () => document.getElementById("thumb").complete && document.getElementById("thumb").naturalWidth > 0);
      assert.deepEqual(await s.page.locator("#thumb").evaluate((t) => [t.naturalWidth, t.naturalHeight, t.classList.contains("hidden")]), [284, 160, false]);
      // Six whole 160 px tiles, each drawn with the same picture.
      await s.page.locator('#tabs [data-tab="Ticked"]').click();
      const tiles = await s.page.locator(".strip .tile").evaluateAll((els) => els.map((e) => getComputedStyle(e).backgroundImage));
      assert.equal(tiles.length, 6);
      const url = tiles[0].match(/^url\("(.+)"\)$/)[1];
      assert.ok(tiles.every((t) => t === tiles[0]));
      assert.equal(new URL(url).pathname, "/api/thumb");
      const got = await s.page.evaluate(async (u) => {
        const img = new Image();
        img.src = u;
        await img.decode();
        return [img.naturalWidth, img.naturalHeight];
      }, url);
      assert.deepEqual(got, [284, 160]);
      // Drawn in proportion: each 160 × 90 tile keeps its shape in the sketch.
      const shapes = await s.page.locator(".strip .tile").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width / e.getBoundingClientRect().height));
      for (const r of shapes) assert.ok(Math.abs(r - 160 / 90) < 0.05, `tile shape ${r}`);

      // A click opens the picture full size in a new tab.
      const [tab] = await Promise.all([s.ctx.waitForEvent("page"), s.page.click("#pvImg")]);
      await tab.waitForLoadState();
      assert.equal(tab.url(), await s.page.locator("#pvImg").evaluate((i) => i.src));
      await tab.close();
    });

    it("a long screen's sketch keeps its tiles' shape and scrolls along instead of squashing them", async () => {
      await openWith(s, [S("Oval", "East", 13408, 80)]);
      await s.load(clip("hd25.mp4"));
      await settled(s.page);
      await s.page.locator('#tabs [data-tab="Ticked"]').click();
      await until(s.page, () => document.querySelectorAll(".strip .tile").length > 0);
      const got = await s.page.locator(".strip").evaluate((el) => ({
        scrolls: el.scrollWidth > el.clientWidth + 100,
        shapes: [...el.querySelectorAll(".tile")].map((e) => e.getBoundingClientRect().width / e.getBoundingClientRect().height),
        note: el.nextElementSibling ? el.nextElementSibling.textContent : "",
      }));
      assert.ok(got.scrolls);
      // 142 × 80 whole tiles of the 1920 × 1080 clip.
      assert.equal(got.shapes.length, 94);
      for (const r of got.shapes) assert.ok(Math.abs(r - 142 / 80) < 0.05, `tile shape ${r}`);
      assert.equal(got.note, "Drawn in proportion; scroll along it to see all 13408 px.");
    });

    it("while the slider moves, a quick look shows at once; the full preview replaces it when the slider rests", async () => {
      await openWith(s, RIBBONS);
      await s.load(clip("hd25.mp4"));
      await settled(s.page);
      const before = w.sent.length;
      const thumbs = [];
      const onThumb = (r) => { if (new URL(r.url()).pathname === "/api/thumb") thumbs.push(new URL(r.url()).searchParams.get("at")); };
      s.page.on("request", onThumb);
      // A drag that never rests: a move every 100 ms, faster than the full preview's delay.
      await s.page.evaluate(() => {
        let at = 3;
        window.dragTimer = setInterval(() => {
          const el = document.getElementById("pvAt");
          el.value = String((at += 0.3).toFixed(1));
          el.dispatchEvent(new Event("input", { bubbles: true }));
        }, 100);
      });
      try {
        await until(s.page, () => !document.getElementById("pvQuick").classList.contains("hidden"), undefined, 15000);
        assert.equal(w.sent.length, before, "no full preview is asked while the slider moves");
        assert.match(await text(s.page, "#pvBadge"), /^Quick look/);
        const q = await s.page.locator("#pvQuick").evaluate((c) => {
          // Every ribbon row of the shown page is painted by the quick look, not left as page background.
          const g = c.getContext("2d");
          const rows = pv.items.filter((it) => it.page === pv.page).flatMap((it) => it.rows);
          const painted = rows.every((r) => {
            const [R, G, B] = g.getImageData(r.x + Math.floor(r.w / 2), r.y + Math.floor(r.h / 2), 1, 1).data;
            return !(R === 14 && G === 15 && B === 18);
          });
          return { at: +c.dataset.at, rows: rows.length, painted, shown: getComputedStyle(c).display !== "none" };
        });
        assert.ok(q.at > 3, `quick look at ${q.at}`);
        assert.ok(q.rows > 3 && q.painted && q.shown, JSON.stringify(q));
        assert.ok(thumbs.length >= 1);
      } finally {
        await s.page.evaluate(() => clearInterval(window.dragTimer));
        s.page.off("request", onThumb);
      }
      const end = +(await s.page.locator("#pvAt").inputValue());
      await settled(s.page);
      await until(s.page, () => document.getElementById("pvQuick").classList.contains("hidden"), undefined, 15000);
      const sent = w.sent.slice(before);
      assert.equal(sent.length, 1);
      assert.equal(sent[0].at, end);
      for (let i = 0; i < 100 && w.replies[w.replies.length - 1] === null; i++) await sleep(50);
      assert.equal((await shownPicture(s.page)).id, String(w.replies[w.replies.length - 1].id));
      assert.equal(await s.page.locator("#pvBadge").isHidden(), true);
    });

    it("moving the slider quickly sends one request at a time and ends on the last position", async () => {
      await openWith(s, RIBBONS);
      await s.load(clip("hd25.mp4"));
      await settled(s.page);
      const before = w.sent.length;
      w.most = 0;
      const moves = [2, 4.5, 7, 9.3, 12, 15.1, 18, 21.4, 24.7, 27.2];
      for (const at of moves) {
        await slide(s.page, at);
        await sleep(at > 20 ? 60 : 300);
      }
      await settled(s.page);
      const sent = w.sent.slice(before);
      assert.equal(w.most, 1);
      assert.ok(sent.length >= 2 && sent.length < moves.length, `${sent.length} requests`);
      assert.equal(sent[sent.length - 1].at, 27.2);
      // The last reply's body may still be on its way to the test.
      for (let i = 0; i < 100 && w.replies[w.replies.length - 1] === null; i++) await sleep(50);
      assert.equal(w.replies[w.replies.length - 1].at, 27.2);
      assert.equal(await text(s.page, "#pvTime"), "27.2 s");
      assert.equal((await shownPicture(s.page)).id, String(w.replies[w.replies.length - 1].id));
    });

    it("the same settings twice send one request", async () => {
      const count = () => w.sent.length;
      const cases = [
        // A tick that is not part of the preview.
        { name: "stripped version", act: () => s.page.check("#stripped"), sends: 0 },
        { name: "preview video", act: () => s.page.check("#previewVideo"), sends: 0 },
        // There and back before the delay ends.
        { name: "slider there and back", act: async () => { await slide(s.page, 3); await slide(s.page, 27.2); }, sends: 0 },
        { name: "frame rate there and back", act: async () => { await s.page.check('input[name="fps"][value="25"]'); await s.page.check('input[name="fps"][value="screen"]'); }, sends: 0 },
        { name: "a new colour", act: () => s.page.locator("#bg").evaluate((el) => { el.value = "#203040"; el.dispatchEvent(new Event("input")); }), sends: 1 },
        { name: "the same colour again", act: () => s.page.locator("#bg").evaluate((el) => { el.value = "#203040"; el.dispatchEvent(new Event("input")); }), sends: 0 },
      ];
      for (const c of cases) {
        const was = count();
        await c.act();
        await sleep(600);
        await settled(s.page);
        assert.equal(count() - was, c.sends, c.name);
      }
    });

    it("what the controls are set to is what the preview asks for", async () => {
      const lastSent = async (was) => {
        for (let i = 0; i < 200 && w.sent.length <= was; i++) await sleep(50);
        await settled(s.page);
        assert.ok(w.sent.length > was, "a new request");
        return w.sent[w.sent.length - 1].options;
      };
      const detected = await s.page.evaluate(() => state.detectedBg);
      await s.page.click("#more summary");
      const cases = [
        { name: "fit", act: () => s.page.check('input[name="fit"][value="center"]'), key: "fit", want: "center" },
        { name: "bit rate", act: async () => { await s.page.fill("#bitrate", "25"); await s.page.locator("#bitrate").blur(); }, key: "bitrateMbps", want: 25 },
        // Brought into range: the control shows the value sent.
        { name: "bit rate above the top", act: async () => { await s.page.fill("#bitrate", "500"); await s.page.locator("#bitrate").blur(); },
          key: "bitrateMbps", want: 80, control: ["#bitrate", "80"] },
        { name: "start timecode", act: () => s.page.fill("#tcStart", " 01:00:00:00 "), key: "tcStart", want: "01:00:00:00" },
        // Set by the page itself: the control follows.
        { name: "use detected colour", act: () => s.page.click("#useDetected"), key: "background", want: detected, control: ["#bg", detected] },
      ];
      for (const c of cases) {
        const was = w.sent.length;
        await c.act();
        assert.deepEqual((await lastSent(was))[c.key], c.want, c.name);
        if (c.control) assert.equal(await s.page.locator(c.control[0]).inputValue(), c.control[1], c.name);
      }
      assert.equal(await s.page.locator("#useDetected").isHidden(), true);
      await s.page.check('input[name="fit"][value="auto"]');
      await s.page.fill("#bitrate", "10");
      await s.page.locator("#bitrate").blur();
      await s.page.fill("#tcStart", "00:00:00:00");
      await s.page.click("#more summary");
      await sleep(600);
      await settled(s.page);
    });

    it("pages: arrows, a reply with fewer pages goes back to the first", async () => {
      assert.equal(await text(s.page, "#pvPageText"), "Frame 1 of 3");
      assert.equal(await text(s.page, "#pvNote"), "Long ribbons are cut into 1920 px rows, with a small whole-ribbon strip above them. " +
        "The ribbons need 3 frames, so use the arrows to see each one.");
      await s.page.click("#pvPrev");
      assert.equal(await text(s.page, "#pvPageText"), "Frame 3 of 3");
      assert.equal((await shownPicture(s.page)).page, "2");
      await s.page.click("#pvNext");
      await s.page.click("#pvNext");
      assert.equal(await text(s.page, "#pvPageText"), "Frame 2 of 3");

      // Page 2 of 3 still exists with two ribbons: it stays.
      await s.page.locator('#tabs [data-tab="Ticked"]').click();
      await s.page.locator(".tick", { hasText: "Park Fascia" }).getByRole("button", { name: "Untick" }).click();
      await until(s.page, () => pv.pages === 2 && !pv.busy, undefined, 30000);
      await settled(s.page);
      assert.equal(await text(s.page, "#pvPageText"), "Frame 2 of 2");
      // Then one ribbon: one page, no arrows, the first page shown.
      await s.page.locator(".tick", { hasText: "Oval West" }).getByRole("button", { name: "Untick" }).click();
      await until(s.page, () => pv.pages === 1 && !pv.busy, undefined, 30000);
      await settled(s.page);
      assert.equal(await s.page.locator("#pvPager").isHidden(), true);
      const pic = await shownPicture(s.page);
      assert.equal(pic.page, "0");
      assert.equal(pic.shown, true);
    });

    it("Save picture writes the shown page next to the video and shows it in the file manager", async () => {
      await openWith(s, RIBBONS.slice(0, 2));
      const src = clip("hd25.mp4");
      await s.load(src);
      await settled(s.page);
      await s.page.click("#pvNext");
      const saved = path.join(path.dirname(src), "hd25_PREVIEW_1920x1080_page2.png");
      fs.rmSync(saved, { force: true });
      await s.page.click("#pvSave");
      await until(s.page, () => /^Saved /.test(document.getElementById("pvNote").textContent), undefined, 10000);
      const fm = await s.page.evaluate(() => state.fileManager);
      assert.equal(await text(s.page, "#pvNote"), `Saved hd25_PREVIEW_1920x1080_page2.png next to the video. Show in ${fm}`);
      assert.equal(await text(s.page, "#pvSave"), "Save picture");
      const png = fs.readFileSync(saved);
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1920, 1080]);

      fs.rmSync(desk.record, { force: true });
      await s.page.locator("#pvNote").getByRole("button", { name: `Show in ${fm}` }).click();
      for (let i = 0; i < 50 && !fs.existsSync(desk.record); i++) await sleep(100);
      assert.ok(fs.readFileSync(desk.record, "utf8").includes(`['file://${saved}']`));
      assert.equal(await s.page.locator("#banner").isHidden(), true);
    });

    it("a preview the program refuses shows in the frame, not in the banner", async () => {
      await s.page.check('input[name="tc"][value="all"]');
      await s.page.fill("#tcStart", "25:00:00:00");
      await s.page.press("#tcStart", "Tab");
      await until(s.page, () => /^Couldn’t make the preview: /.test(document.getElementById("pvMsg").textContent), undefined, 10000);
      assert.equal(await s.page.locator("#pvMsg").isVisible(), true);
      assert.equal(await s.page.locator("#pvImg").isHidden(), true);
      for (const id of ["#pvBadge", "#pvPager", "#pvSave", "#banner"]) assert.equal(await s.page.locator(id).isHidden(), true, id);
      assert.equal(await s.page.evaluate(() => pv.key), "");
    });
  });
}
