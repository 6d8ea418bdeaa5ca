// Takes screenshots of the page for a person to look at:
//   node screenshots.mjs [job|feed|checks|delivery|outcomes|preview]   (pictures go to test-results/)
import fs from "node:fs";
import path from "node:path";
import { session, clip, shot, until, tempDir } from "./lib.mjs";

const only = process.argv[2];

// The update chip in each of its cases and the restart layer, from scripted
// feed replies (the looks only; the feed tests run the real service).
if (only === "feed") {
  const base = { version: "1.5.0", screensRev: 0, updateReady: false };
  const cases = {
    downloading: { ...base, update: { v: "1.6.0", n: "" }, updatePct: 0.42 },
    ready: { ...base, update: { v: "1.6.0", n: "Faster previews" }, updateReady: true },
    cant: { ...base, update: { v: "1.6.0", n: "" }, updateError: "Glimmerband can't update itself in /opt/glimmerband. Move the Glimmerband folder to your Documents folder to get updates automatically" },
    updated: { ...base, version: "1.6.0", updated: "1.5.0" },
  };
  for (const scheme of ["light", "dark"]) {
    const s = await session({ width: 1280, height: 900, colorScheme: scheme });
    try {
      let reply = cases.downloading;
      await s.page.route("**/api/feed", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify(reply) }));
      await s.page.route("**/api/update/install", (r) => r.fulfill({ contentType: "application/json", body: '{"v":"1.6.0"}' }));
      await s.open();
      for (const [name, c] of Object.entries(cases)) {
        reply = c;
        await s.page.evaluate(() => pollFeed());
        if (name === "cant") await s.page.click("#updChip");
        await s.page.screenshot({ path: `test-results/chip-${scheme}-${name}.png`, clip: { x: 0, y: 0, width: 1280, height: 140 } });
      }
      reply = cases.ready;
      await s.page.evaluate(() => { showError(""); return pollFeed(); });
      reply = { ...base };
      await s.page.click("#updChip");
      await s.page.screenshot({ path: `test-results/restart-${scheme}.png` });
    } finally { await s.close(); }
  }
  process.exit(0);
}
// The delivery check with every kind of line: screens whose frame rate and
// length differ from the video's and from the settings.
if (only === "checks") {
  for (const [width, scheme] of [[1280, "light"], [1280, "dark"], [700, "light"], [700, "dark"]]) {
    const s = await session({ width, height: 900, colorScheme: scheme });
    try {
      const screens = [
        { venue: "Ground", screen: "Ribbon", w: 2000, h: 96, fps: 50, len: 30, on: true },
        { venue: "Arena", screen: "Board", w: 1536, h: 144, fps: 60, len: 15, on: true },
        { venue: "Park", screen: "Fascia", w: 1920, h: 1080, fps: 15, len: 10, on: true },
      ];
      await s.app.call("screens/save", { screens });
      await s.open();
      await s.load(clip("hd30.mp4"));
      await s.page.check('input[name="fps"][value="25"]');
      await s.page.check('input[name="lenChoice"][value="custom"]');
      await s.page.fill("#lenCustom", "3");
      await s.page.locator("#lenCustom").blur();
      await s.page.evaluate(() => document.getElementById("specCheck").scrollIntoView());
      await s.page.waitForTimeout(500);  // let the page come to rest
      await s.page.screenshot({ path: `test-results/checks-${width}-${scheme}.png` });
    } finally { await s.close(); }
  }
  process.exit(0);
}
// The Ticked tab with a chosen smart extend that would fail, beside screens
// that work, and the action bar naming what it would replace.
if (only === "outcomes") {
  const dir = tempDir("shots-outcomes");
  const src = path.join(dir, "ribbon.mp4");
  fs.copyFileSync(clip("wide.mp4"), src);
  for (const [width, scheme] of [[1280, "light"], [1280, "dark"], [700, "light"], [700, "dark"]]) {
    const s = await session({ width, height: 900, colorScheme: scheme });
    try {
      const screens = [
        { venue: "Stadium", screen: "Field board", w: 1920, h: 90, len: 1, on: true },
        { venue: "Stadium", screen: "East ribbon", w: 13408, h: 80, len: 1, on: true },
      ];
      await s.app.call("screens/save", { screens });
      await s.page.goto(s.app.url);
      await s.page.evaluate(() => { localStorage.clear(); localStorage.setItem("vistrope.tab", JSON.stringify("Ticked")); localStorage.setItem("vistrope.fit", JSON.stringify("smart")); });
      await s.open();
      await s.load(src);
      await s.page.evaluate(() => document.getElementById("screenList").scrollIntoView());
      await s.page.waitForTimeout(500);
      await s.page.screenshot({ path: `test-results/outcomes-${width}-${scheme}-fails.png` });
    } finally { await s.close(); }
  }
  process.exit(0);
}
// The Video panel with a still picture loaded, and while a video loads.
// The preview panel while the time slider moves (the quick look), once it
// rests (the full preview), and the layout sketches in proportion.
if (only === "preview") {
  for (const [width, scheme] of [[1280, "light"], [1280, "dark"], [700, "light"], [700, "dark"]]) {
    const s = await session({ width, height: 900, colorScheme: scheme });
    try {
      const screens = [
        { venue: "Stadium", screen: "Field board", w: 1920, h: 90, len: 4, on: true },
        { venue: "Stadium", screen: "East ribbon", w: 13408, h: 80, len: 4, on: true },
      ];
      await s.app.call("screens/save", { screens });
      await s.page.goto(s.app.url);
      await s.page.evaluate(() => { localStorage.clear(); localStorage.setItem("vistrope.tab", JSON.stringify("Ticked")); });
      await s.open();
      await s.load(clip("hd25.mp4"));
      await until(s.page, () => document.querySelectorAll(".strip .tile").length > 0 && document.getElementById("thumb").complete && document.getElementById("thumb").naturalWidth > 0, undefined, 30000);
      await s.page.evaluate(() => document.getElementById("screenList").scrollIntoView());
      await s.page.waitForTimeout(1500);
      await s.page.screenshot({ path: `test-results/preview-${width}-${scheme}-strips.png` });
      await until(s.page, () => !pv.busy && !pv.timer && document.getElementById("pvImg").complete && !document.getElementById("pvImg").classList.contains("hidden"), undefined, 60000);
      await s.page.evaluate(() => {
        let at = 0.2;
        window.dragTimer = setInterval(() => {
          const el = document.getElementById("pvAt");
          el.value = String((at += 0.1).toFixed(1));
          el.dispatchEvent(new Event("input", { bubbles: true }));
        }, 100);
      });
      await until(s.page, () => !document.getElementById("pvQuick").classList.contains("hidden"), undefined, 30000);
      await s.page.evaluate(() => document.getElementById("previewCard").scrollIntoView());
      await s.page.screenshot({ path: `test-results/preview-${width}-${scheme}-quick.png` });
      await s.page.evaluate(() => clearInterval(window.dragTimer));
      await until(s.page, () => document.getElementById("pvQuick").classList.contains("hidden") && !pv.busy, undefined, 60000);
      await s.page.waitForTimeout(300);
      await s.page.screenshot({ path: `test-results/preview-${width}-${scheme}-full.png` });
    } finally { await s.close(); }
  }
  process.exit(0);
}
if (only === "sources") {
  for (const [width, scheme] of [[1280, "light"], [1280, "dark"], [700, "light"], [700, "dark"]]) {
    const s = await session({ width, height: 700, colorScheme: scheme });
    try {
      await s.open();
      await s.load(clip("banner.png"));
      await until(s.page, () => document.getElementById("thumb").naturalWidth > 0);
      // Painted, not only fetched: the picture decodes after its size is known.
      await s.page.evaluate(() => document.getElementById("thumb").decode());
      await s.page.screenshot({ path: `test-results/sources-${width}-${scheme}-still.png` });
      await s.page.fill("#pathBox", clip("slow.mp4"));
      await s.page.click("#loadBtn");
      await until(s.page, () => /^Loading… [1-9]\d*%$/.test(document.getElementById("loadingText").textContent), undefined, 40000);
      await s.page.screenshot({ path: `test-results/sources-${width}-${scheme}-loading.png` });
    } finally { await s.close(); }
  }
  process.exit(0);
}
// The banner after an unreadable saved screen list was kept aside.
if (only === "keptaside") {
  for (const [width, scheme] of [[1280, "light"], [1280, "dark"], [700, "light"], [700, "dark"]]) {
    const home = tempDir("home");
    fs.mkdirSync(path.join(home, "config", "Glimmerband"), { recursive: true });
    fs.writeFileSync(path.join(home, "config", "Glimmerband", "screens.json"), '{"screens": [{"w": 1000,}]}');
    const s = await session({ home, width, height: 700, colorScheme: scheme });
    try {
      await s.open();
      await until(s.page, () => !document.getElementById("banner").classList.contains("hidden"));
      await s.page.screenshot({ path: `test-results/keptaside-${width}-${scheme}.png` });
    } finally { await s.close(); }
  }
  process.exit(0);
}
// The delivery check in Your files: two outputs that passed, then one of
// them cut short on disk and checked again.
if (only === "delivery") {
  const S = (venue, screen, w, h, extra = {}) => ({ venue, screen, w, h, on: true, ...extra });
  for (const [width, scheme] of [[1280, "light"], [1280, "dark"], [700, "light"], [700, "dark"]]) {
    const s = await session({ width, height: 900, colorScheme: scheme });
    try {
      await s.app.call("screens/save", { screens: [S("Town Oval", "Fence", 320, 32, { len: 2 }),
        S("HBF Park", "East ribbon", 640, 40, { len: 2, fps: 50, tc: true })] });
      await s.open();
      const src = clip("hd25.mp4");
      await s.load(src);
      await s.page.click("#mainBtn");
      await until(s.page, () => /made/.test(document.getElementById("filesHint").textContent), undefined, 120000);
      await s.page.evaluate(() => document.getElementById("filesCard").scrollIntoView());
      await s.page.screenshot({ path: `test-results/delivery-${width}-${scheme}-passed.png` });
      const file = path.join(path.dirname(src), "hd25_320x32.mp4");
      const bytes = fs.readFileSync(file);
      fs.writeFileSync(file, bytes.subarray(0, bytes.length >> 1));
      await s.page.locator(".outb .chk").first().getByRole("button", { name: "Check again" }).click();
      await until(s.page, () => document.querySelector(".outb .chk.bad") !== null, undefined, 20000);
      await s.page.evaluate(() => document.getElementById("filesCard").scrollIntoView());
      await s.page.screenshot({ path: `test-results/delivery-${width}-${scheme}-failed.png` });
    } finally { await s.close(); }
  }
  process.exit(0);
}
const S = (venue, screen, w, h, extra = {}) => ({ venue, screen, w, h, on: true, ...extra });
for (const [width, scheme] of [[1280, "light"], [1280, "dark"], [700, "light"], [700, "dark"]]) {
  const s = await session({ width, height: 900, colorScheme: scheme });
  const name = `page-${width}-${scheme}`;
  const snap = (part) => s.page.screenshot({ path: `test-results/${name}-${part}.png` });
  const to = (id) => s.page.evaluate((i) => document.getElementById(i).scrollIntoView(), id);
  try {
    await s.open();
    await s.load(clip(process.env.SHOT_CLIP || "hd25.mp4"));
    if (only !== "job") {
      await s.page.locator('#tabs [data-tab="Ticked"]').click();
      await snap("top");
      await to("screensCard");
      await snap("screens");
      await to("settingsCard");
      await snap("settings");
      await s.page.locator('#tabs [data-tab="AFL"]').click();
      await to("screensCard");
      await snap("league");
      await s.page.locator('#tabs [data-tab="Custom sizes"]').click();
      await snap("slots");
      await s.page.click("#editBtn");
      await snap("editor");
      await s.page.click("#editBtn");
      await shot(s.page, `${name}-full`);
    }
    // A preview of several pages, on its second page.
    await s.app.call("screens/save", { screens: [S("HBF Park", "East ribbon", 13408, 80), S("HBF Park", "West ribbon", 13408, 96),
      S("Town Oval", "Fascia", 10000, 128)] });
    await s.open();
    await s.load(clip("hd25.mp4"));
    await until(s.page, () => pv.pages > 1 && !pv.busy && document.getElementById("pvImg").complete &&
      !document.getElementById("pvImg").classList.contains("hidden"), undefined, 30000);
    await s.page.click("#pvNext");
    await until(s.page, () => document.getElementById("pvImg").complete);
    await s.page.click("#pvSave");
    await until(s.page, () => /^Saved/.test(document.getElementById("pvNote").textContent), undefined, 10000);
    await to("previewCard");
    await snap("preview");
    // A job: a small output that finishes, then a long one that is cancelled.
    await s.app.call("screens/save", { screens: [
      S("Town Oval", "Fence", 320, 32, { len: 2 }), S("HBF Park", "East ribbon", 13408, 80, { fps: 50, len: 30 })] });
    await s.open();
    await s.load(clip("hd25.mp4"));
    await s.page.click("#mainBtn");
    await until(s.page, () => /Making file 2 of 2/.test(document.getElementById("progTitle").textContent) &&
      /[1-9]\d*% of this file/.test(document.getElementById("progLine").textContent), undefined, 60000);
    await new Promise((r) => setTimeout(r, 4000));
    await snap("job-running");
    await s.page.click("#cancelBtn");
    await until(s.page, () => /made/.test(document.getElementById("filesHint").textContent), undefined, 20000);
    await to("filesCard");
    await snap("job-done");
    // The last lines of the job come with the next log poll.
    await new Promise((r) => setTimeout(r, 1500));
    await to("diagCard");
    await snap("terminal");
    // The command of the second file and what follows, with their colours.
    await s.page.evaluate(() => { const c = [...document.querySelectorAll("#termLines .k-cmd")].pop(), t = document.getElementById("term");
      t.scrollTop += c.getBoundingClientRect().top - t.getBoundingClientRect().top - 20; });
    await snap("terminal-steps");
  } finally { await s.close(); }
}
