// The page's frame, Video, Screens and Settings panels and the action bar,
// in chromium against the real program.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { session, clip, savedScreens, until, tempDir, shot, outcomeReady } from "../lib.mjs";

const radioSel = (name, value) => `input[name="${name}"][value="${value}"]`;
const text = (page, sel) => page.locator(sel).innerText();
const isWide = (page) => page.locator("#thumb").evaluate((el) => el.classList.contains("wide"));
const pills = (page) => page.locator("#pills .pill").allInnerTexts();

export default function () {
  describe("start-up", () => {
    let s;
    before(async () => { s = await session(); });
    after(async () => { await s?.close(); });

    it("without the token every call is refused and the page says so", async () => {
      const res = await s.page.goto(s.app.origin + "/");
      const csp = res.headers()["content-security-policy"];
      assert.match(csp, /default-src 'none'/);
      assert.match(csp, /connect-src 'self'/);
      await until(s.page, () => !document.getElementById("banner").classList.contains("hidden"));
      assert.equal(await text(s.page, "#banner"), "Can’t reach the app. Open Glimmerband again.");
      // The script ran under the policy: the tabs are drawn even without a
      // list (once the list's own call has failed, after the banner).
      await until(s.page, () => document.querySelectorAll("#tabs [role=tab]").length >= 2);
    });

    it("with the token it shows the version and no banner", async () => {
      await s.open();
      assert.match(await text(s.page, "#verLine"), /^v\d+\.\d+\.\d+ · Copyright/);
      assert.equal(await s.page.locator("#banner").isHidden(), true);
      assert.equal(await text(s.page, "#sumMain"), "Choose a video to start");
      assert.equal(await s.page.locator("#mainBtn").isDisabled(), true);
      assert.deepEqual(s.errors, []);
    });

    it("Quit ends the program and leaves a card saying so", async () => {
      const gone = new Promise((r) => s.app.child.once("exit", r));
      await s.page.click("#quitBtn");
      await until(s.page, () => document.querySelector("h2")?.textContent === "Glimmerband has quit.");
      assert.equal(await s.page.locator("p").innerText(), "You can close this tab. Open the app again to make more videos.");
      assert.equal(await gone, 0);
    });
  });

  describe("an unreadable screen list", () => {
    let s;
    const broken = '{"screens": [{"venue": "Oval", "screen": "Fascia", "w": 1000,}]}';
    before(async () => {
      const home = tempDir("home");
      fs.mkdirSync(path.join(home, "config", "Glimmerband"), { recursive: true });
      fs.writeFileSync(path.join(home, "config", "Glimmerband", "screens.json"), broken);
      s = await session({ home });
    });
    after(async () => { await s?.close(); });

    it("is kept aside, and the page says so once", async () => {
      await s.open();
      const bad = path.join(s.app.configDir, "screens.json.bad");
      await until(s.page, () => !document.getElementById("banner").classList.contains("hidden"));
      assert.equal(await text(s.page, "#banner"), `Your saved screen list couldn’t be read, so it was kept aside as ${bad}.`);
      await shot(s.page, "screens-kept-aside");
      assert.equal(fs.readFileSync(bad, "utf8"), broken);
      await s.open();
      assert.equal(await s.page.locator("#banner").isHidden(), true);
      assert.deepEqual(s.errors, []);
    });
  });

  describe("Video panel", () => {
    let s;
    before(async () => { s = await session(); await s.open(); });
    after(async () => { await s?.close(); });

    it("Enter in the path box loads the clip and fills pills, thumbnail, content and note", async () => {
      const file = clip("hd25.mp4");
      await s.load(file);
      assert.deepEqual(await pills(s.page), ["1920 × 1080", "25 fps", "2.00 s", "with sound"]);
      const thumb = new URL(await s.page.locator("#thumb").getAttribute("src"), s.app.origin);
      assert.equal(thumb.pathname, "/api/thumb");
      assert.equal(thumb.searchParams.get("path"), file);
      assert.equal(thumb.searchParams.get("at"), "1.50");
      assert.equal(thumb.searchParams.get("t"), s.app.token);
      assert.equal(await isWide(s.page), false);
      assert.equal(await text(s.page, "#contentAuto"), "Auto: not scrolling");
      assert.equal(await text(s.page, "#contentNote"),
        "This video doesn’t scroll. Venues with separate non-scrolling files (like Optus Stadium’s two parapet tiles) get those.");
    });

    it("a scrolling clip is marked, presets the content kind and describes the scroll", async () => {
      await s.page.check(radioSel("content", "static"));
      await s.load(clip("scroll.mp4"));
      assert.deepEqual(await pills(s.page), ["1280 × 96", "25 fps", "3.00 s", "no sound", "Scrolls"]);
      assert.equal(await s.page.locator(radioSel("content", "auto")).isChecked(), true);
      assert.equal(await text(s.page, "#contentAuto"), "Auto: scrolling");
      assert.match(await text(s.page, "#contentNote"),
        /^This video scrolls left at about \d+ px\/s(, but its left and right edges don’t line up, so a join may show| and its edges join seamlessly)\. Venues with separate scrolling files \(like Optus Stadium\) get those, made to join seamlessly at the edges\.$/);
      await s.page.check(radioSel("content", "static"));
      assert.match(await text(s.page, "#contentNote"), /Venues with separate non-scrolling files \(like Optus Stadium’s two parapet tiles\) get those\.$/);
    });

    it("only a picture more than 6 times as wide as high becomes the 64 px strip", async () => {
      await s.load(clip("six.mp4"));
      assert.equal(await isWide(s.page), false);
      await s.load(clip("wide.mp4"));
      assert.equal(await isWide(s.page), true);
    });

    it("a still picture shows as one, without a rate or length", async () => {
      await s.load(clip("banner.png"));
      assert.deepEqual(await pills(s.page), ["640 × 80", "still picture", "no sound"]);
      const thumb = new URL(await s.page.locator("#thumb").getAttribute("src"), s.app.origin);
      assert.equal(thumb.searchParams.get("at"), "0.00");
      await until(s.page, () => document.getElementById("thumb").naturalWidth === 640);
      // The banner's blue, within the rounding of the detection's trip through YUV.
      const bg = await s.page.locator("#bg").inputValue();
      [0x20, 0x50, 0xb0].forEach((want, i) => assert.ok(Math.abs(parseInt(bg.slice(1 + 2 * i, 3 + 2 * i), 16) - want) <= 3, bg));
      assert.match(await text(s.page, "#lenNote"), /still picture is shown for the whole length/);
    });

    it("shows how far a load has got, and a newer load overtakes a slower one", async () => {
      await s.page.fill("#pathBox", clip("slow.mp4"));
      await s.page.click("#loadBtn");
      await until(s.page, () => /^Loading… \d+%$/.test(document.getElementById("loadingText").textContent), null, 40000);
      await s.load(clip("six.mp4"));
      assert.equal(await s.page.locator("#loading").isHidden(), true);
      // The overtaken load never lands, however long one waits.
      await new Promise((r) => setTimeout(r, 1500));
      assert.equal(await text(s.page, "#srcName"), "six.mp4");
      assert.deepEqual(s.errors, []);
    });

    it("a path that can’t be loaded shows the error and clears the loaded video, so nothing stale can be made", async () => {
      assert.equal(await text(s.page, "#srcName"), "six.mp4");
      await s.page.fill("#pathBox", "/nowhere/missing.mp4");
      await s.page.click("#loadBtn");
      await until(s.page, () => !document.getElementById("banner").classList.contains("hidden"));
      assert.equal(await text(s.page, "#banner"), "can't find that file");
      assert.equal(await s.page.locator("#srcBox").isHidden(), true);
      assert.equal(await s.page.inputValue("#pathBox"), "/nowhere/missing.mp4");
      assert.equal(await s.page.locator("#mainBtn").isDisabled(), true);
      assert.equal(await text(s.page, "#sumMain"), "Choose a video to start");
      assert.equal(await text(s.page, "#loadBtn"), "Load");
    });

    it("a folder or a text file named .mp4 is refused in words that say why; ~ is the home folder", async () => {
      const dir = tempDir("not-a-video");
      fs.writeFileSync(path.join(dir, "notes.mp4"), "These are notes, not a video.\n");
      for (const [typed, want] of [[dir, "that's a folder, not a video file"], [path.join(dir, "notes.mp4"), "this file doesn't look like a video ffmpeg can read"],
        ["~/", "that's a folder, not a video file"]]) {
        await s.page.fill("#pathBox", typed);
        await s.page.click("#loadBtn");
        await until(s.page, (w) => document.getElementById("banner").textContent === w, want);
      }
      await s.load(clip("six.mp4"));
      assert.equal(await s.page.locator("#banner").isHidden(), true);
    });
  });

  describe("Screens panel", () => {
    let s;
    before(async () => { s = await session(); await s.open(); });
    after(async () => { await s?.close(); });

    const hint = () => text(s.page, "#screensHint");
    const tab = (name) => s.page.locator(`#tabs [data-tab="${name}"]`);
    const card = (venue) => s.page.locator(".venue", { has: s.page.locator(".vh", { hasText: venue }) });

    it("starts on the league of the first ticked screen with the built-in list", async () => {
      assert.equal(await tab("A-League").getAttribute("aria-selected"), "true");
      assert.equal(await hint(), "2 screens ticked");
      const tabs = await s.page.locator("#tabs [role=tab]").evaluateAll((els) => els.map((e) => e.dataset.tab));
      assert.deepEqual(tabs, ["Ticked", "Custom sizes", "A-League", "AFL", "NRL", "Cricket", "Other"]);
      assert.equal(await card("HBF Park").locator(".of").innerText(), "2 of 2");
    });

    it("ticks, searches and ticks a whole venue, with the undecided state", async () => {
      await tab("AFL").click();
      const optus = card("Optus Stadium");
      await optus.locator(".srow", { hasText: "Parapet 1" }).locator("input").check();
      assert.equal(await optus.locator(".vh input").evaluate((el) => el.indeterminate), true);
      assert.equal(await optus.locator(".of").innerText(), "1 of 5");
      assert.equal(await hint(), "3 screens ticked");
      await optus.locator(".vh input").check();
      assert.equal(await optus.locator(".of").innerText(), "5 of 5");
      assert.equal(await optus.locator(".vh input").evaluate((el) => el.indeterminate), false);
      await optus.locator(".vh input").uncheck();
      assert.equal(await hint(), "2 screens ticked");

      await s.page.fill("#search", "9996 x 56");
      assert.deepEqual(await s.page.locator(".venue .vh > span:not(.of)").allInnerTexts(), ["AAMI Park · A-League", "AAMI Park · NRL"]);
      await s.page.fill("#search", "nothing like this");
      assert.equal(await text(s.page, "#screenList"), "No screens match “nothing like this”.");
      await s.page.fill("#search", "kayo");
      await card("Kayo Stadium").first().locator(".srow input").check();
      assert.equal(await hint(), "3 screens ticked");
      await tab("Cricket").click();
      assert.equal(await s.page.locator("#search").inputValue(), "");
    });

    it("Untick all empties the Ticked tab, then a typed size ticks an empty slot", async () => {
      await s.page.click("#untickAll");
      assert.equal(await hint(), "0 screens ticked");
      assert.equal(await s.page.locator("#untickAll").isHidden(), true);
      await tab("Ticked").click();
      assert.equal(await text(s.page, "#screenList"), "Nothing ticked yet. Pick a league above, or search for a venue.");
      await tab("Custom sizes").click();
      const slot = s.page.locator('[data-slot="2"]');
      assert.equal(await slot.locator(".slotinfo").innerText(), "Enter a width and height to make this size.");
      await slot.getByLabel("Width").fill("1408");
      assert.equal(await hint(), "0 screens ticked");
      await slot.getByLabel("Height").fill("136");
      assert.equal(await hint(), "1 screen ticked");
      assert.equal(await slot.locator("input[type=checkbox]").first().isChecked(), true);
      // Before a video is chosen only the slot's own spec is known.
      assert.equal(await slot.locator(".slotinfo").innerText(), "1408 × 136");
      const list = await savedScreens(s.app, (l) => l.some((x) => x.slot === 2 && x.w === 1408 && x.h === 136 && x.on));
      assert.equal(list.filter((x) => x.slot).length, 3);
    });

    it("a slot of width 0 is not made even when ticked, and Clear empties it", async () => {
      const slot1 = s.page.locator('[data-slot="1"]');
      await slot1.locator("input[type=checkbox]").first().check();
      assert.equal(await hint(), "1 screen ticked");
      const slot2 = s.page.locator('[data-slot="2"]');
      await slot2.getByRole("button", { name: "Clear" }).click();
      assert.equal(await hint(), "0 screens ticked");
      await slot1.locator("input[type=checkbox]").first().uncheck();
    });

    it("Save to My screens adds a ticked screen and reports the failed suggestion", async () => {
      const slot = s.page.locator('[data-slot="3"]');
      await slot.getByRole("button", { name: "Save to My screens…" }).click();
      assert.equal(await text(s.page, "#screenList .msg"), "Enter a width and height first.");
      await slot.getByLabel("Width").fill("2000");
      await slot.getByLabel("Height").fill("96");
      await s.page.locator('[data-slot="3"]').getByRole("button", { name: "Save to My screens…" }).click();
      await s.page.locator("#saveForm").getByLabel("Venue or client").fill("Town Oval");
      await s.page.locator("#saveForm").getByLabel("Screen name").fill("Fence");
      // No service is configured in this build, so sending isn't offered.
      assert.equal(await s.page.locator("#saveForm input[type=checkbox]").count(), 0);
      assert.doesNotMatch(await text(s.page, "#saveForm"), /Dovrin/);
      await s.page.locator("#saveForm").getByRole("button", { name: "Save" }).click();
      assert.equal(await text(s.page, "#screenList .msg"), "Saved Town Oval Fence to My screens, ticked.");
      assert.equal(await s.page.locator('[data-slot="3"] .slotinfo').innerText(), "Enter a width and height to make this size.");
      assert.equal(await hint(), "1 screen ticked");
      assert.equal(await tab("My screens").count(), 1);
      const list = await savedScreens(s.app, (l) => l.some((x) => x.venue === "Town Oval"));
      const saved = list.find((x) => x.venue === "Town Oval");
      assert.deepEqual(saved, { league: "My screens", venue: "Town Oval", screen: "Fence", w: 2000, h: 96, on: true });
      assert.ok(list.indexOf(saved) < list.findIndex((x) => x.slot), "saved before the slots");
    });

    it("a save that fails says so and keeps the list in the page", async () => {
      // A folder where the save's temporary file must go makes the write fail.
      const tmp = path.join(s.app.configDir, "screens.json.tmp");
      fs.mkdirSync(tmp, { recursive: true });
      try {
        await tab("Cricket").click();
        await card("Perth Stadium").last().locator(".srow", { hasText: "Perimeter 1" }).locator("input").check();
        await until(s.page, () => !document.getElementById("banner").classList.contains("hidden"), undefined, 5000);
        assert.match(await text(s.page, "#banner"), /^Couldn’t save the screen list: ./);
        assert.equal(await hint(), "2 screens ticked");
        assert.equal(await s.page.evaluate(() => JSON.parse(localStorage.getItem("vistrope.screens")).filter((x) => x.on).length), 2);
      } finally {
        fs.rmSync(tmp, { recursive: true });
      }
      await card("Perth Stadium").last().locator(".srow", { hasText: "Perimeter 1" }).locator("input").uncheck();
      await savedScreens(s.app, (l) => !l.some((x) => x.venue === "Perth Stadium" && x.on));
    });

    it("the editor adds, changes, removes and restores, and the list survives a reload", async () => {
      await s.page.click("#editBtn");
      assert.equal(await text(s.page, "#editBtn"), "Done");
      assert.equal(await s.page.locator("#untickAll").isHidden(), true);
      assert.equal(await s.page.locator("#search").getAttribute("placeholder"), "Filter the list");
      const rows = s.page.locator(".edrow");
      const before = await rows.count();
      await s.page.getByRole("button", { name: "+ Add screen" }).click();
      assert.equal(await rows.count(), before + 1);
      const added = rows.last();
      assert.equal(await s.page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Screen name");
      assert.equal(await added.getByLabel("Venue").inputValue(), "Town Oval");
      await s.page.keyboard.type("  Scoreboard  ");
      await added.getByLabel("Width").fill("1001");
      await added.getByLabel("Height").fill("8");
      await added.getByLabel("Height").blur();
      assert.equal(await added.getByLabel("Width").inputValue(), "1001");
      assert.equal(await added.getByLabel("Height").inputValue(), "16");
      await added.getByLabel("Frame rate").selectOption("25");
      await added.getByLabel("Content").selectOption("static");
      let list = await savedScreens(s.app, (l) => l.some((x) => x.screen === "Scoreboard" && x.fps === 25 && x.content === "static"));
      assert.deepEqual(list.find((x) => x.screen === "Scoreboard"),
        { league: "My screens", venue: "Town Oval", screen: "Scoreboard", w: 1001, h: 16, fps: 25, content: "static", on: true });

      await s.page.fill("#search", "HBF");
      assert.equal(await rows.count(), 4);
      await rows.first().getByRole("button", { name: "Remove" }).click();
      list = await savedScreens(s.app, (l) => !l.some((x) => x.screen === "East ribbon"));
      assert.equal(list.filter((x) => x.venue === "HBF Park").length, 3);

      await s.page.click("#editBtn");
      await s.page.reload();
      await until(s.page, () => document.querySelectorAll("#tabs [role=tab]").length > 0);
      assert.equal(await hint(), "2 screens ticked");
      await s.page.click("#editBtn");
      assert.equal(await s.page.locator(".edrow", { has: s.page.locator('input[value="Scoreboard"]') }).count(), 1);
      await s.page.getByRole("button", { name: "Restore default list" }).click();
      list = await savedScreens(s.app, (l) => l.length === 99 + 3);
      assert.equal(list.filter((x) => x.on).length, 2);
      assert.deepEqual(list.slice(-3).map((x) => x.slot), [1, 2, 3]);
      await s.page.click("#editBtn");
    });
  });

  describe("Settings and the action bar", () => {
    let s;
    before(async () => { s = await session(); });
    after(async () => { await s?.close(); });

    it("remembers settings; a value no control offers falls back to the default", async () => {
      await s.open();
      await s.page.evaluate(() => {
        localStorage.setItem("vistrope.fps", JSON.stringify("24"));
        localStorage.setItem("vistrope.lenChoice", "not json");
        localStorage.setItem("vistrope.lenCustom", JSON.stringify("12"));
        localStorage.setItem("vistrope.format", JSON.stringify("mov"));
        localStorage.setItem("vistrope.tcStart", JSON.stringify("10:00:00:00"));
        localStorage.setItem("vistrope.bitrate", JSON.stringify(500));
      });
      await s.open();
      assert.equal(await s.page.locator(radioSel("fps", "screen")).isChecked(), true);
      assert.equal(await s.page.locator(radioSel("lenChoice", "screen")).isChecked(), true);
      assert.equal(await s.page.locator("#lenCustom").inputValue(), "20");
      assert.equal(await s.page.locator(radioSel("format", "mov")).isChecked(), true);
      assert.equal(await s.page.locator("#tcStart").inputValue(), "10:00:00:00");
      assert.equal(await s.page.locator("#bitrate").inputValue(), "10");

      await s.page.locator(radioSel("fit", "cut")).check();
      await s.page.locator(radioSel("lenChoice", "custom")).check();
      await s.page.fill("#lenCustom", "7");
      await s.page.locator("#lenCustom").blur();
      await s.page.locator(radioSel("tc", "off")).check();
      assert.equal(await s.page.locator("#tcStartRow").isHidden(), true);
      await s.page.check("#stripped");
      await s.open();
      assert.equal(await s.page.locator(radioSel("fit", "cut")).isChecked(), true);
      assert.equal(await s.page.locator("#lenCustom").inputValue(), "7");
      assert.equal(await s.page.locator("#stripped").isChecked(), true);
      assert.equal(await s.page.locator("#tcStartRow").isHidden(), true);
      const o = await s.page.evaluate(() => opts());
      assert.deepEqual(o, { fps: 0, screenFps: true, duration: 7, screenLen: false, fit: "cut", background: "#000000", bitrateMbps: 10,
        format: "mov", fileNames: "size", timecode: "off", tcStart: "10:00:00:00", content: "static" });
      await s.page.evaluate(() => { for (const k of Object.keys(localStorage)) if (k !== "vistrope.screens") localStorage.removeItem(k); });
    });

    it("summary and main button: one file for two equal specs by size, two by venue", async () => {
      const screens = [
        { venue: "North", screen: "Board", w: 1920, h: 90, fps: 50, len: 30, on: true },
        { venue: "South", screen: "Board", w: 1920, h: 90, fps: 50, len: 30, on: true },
        { venue: "West", screen: "Board", w: 2000, h: 96, fps: 25, len: 30, on: false },
      ];
      await s.app.call("screens/save", { screens });
      await s.page.evaluate(() => localStorage.clear());
      await s.open();
      assert.equal(await text(s.page, "#sumMain"), "Choose a video to start");
      await s.load(clip("hd25.mp4"));
      assert.equal(await text(s.page, "#sumMain"), "2 screens · 1 file");
      assert.equal(await text(s.page, "#sumSub"), "North, South");
      assert.equal(await text(s.page, "#mainBtn"), "Create 1 video");
      assert.equal(await s.page.locator("#mainBtn").isEnabled(), true);
      await s.page.locator('#tabs [data-tab="Ticked"]').click();
      assert.equal(await s.page.locator(".tick .lay").nth(1).innerText(), "Same as North Board, so they share one file.");

      await s.page.locator(radioSel("fileNames", "venue")).check();
      await outcomeReady(s.page);
      assert.equal(await text(s.page, "#sumMain"), "2 screens · 2 files");
      assert.equal(await text(s.page, "#mainBtn"), "Create 2 videos");
      assert.equal(await s.page.locator(".tick .lay").nth(1).innerText(), "Same as North Board: made once, then saved under this screen’s name too.");
      await s.page.check("#previewVideo");
      assert.equal(await text(s.page, "#mainBtn"), "Create 2 videos + preview");

      await s.page.click("#untickAll");
      assert.equal(await text(s.page, "#sumMain"), "Tick the screens you need");
      assert.equal(await text(s.page, "#mainBtn"), "Create videos");
      assert.equal(await s.page.locator("#mainBtn").isDisabled(), true);
      await savedScreens(s.app, (l) => l.every((x) => !x.on));
    });

    it("delivery warnings head the summary; the delivery check merges equal texts", async () => {
      // The page's own wording for what a screen asks of the video.
      const rateJudders = (v, want) => `Frame rate: the video is ${v} fps but the screen runs at ${want} fps. That doesn’t divide evenly, so movement may judder. Ask for a ${want} fps version if you can.`;
      const rateRepeats = (v, want) => `Frame rate: the video is ${v} fps and the screen runs at ${want} fps, so each frame shows ${want / v} times. That’s fine, but a ${want} fps version would move more smoothly.`;
      const rateSettingOff = (files, want) => `Frame rate setting: files will be ${files} fps, but the screen runs at ${want} fps. Choose “Venue spec” under Frame rate to match.`;
      const lengthSettingOff = (files, want) => `Length setting: files will be ${files} s, but the screen’s length is ${want} s. Choose “Venue spec” under Length to match.`;
      const screens = [];
      for (let i = 1; i <= 7; i++) screens.push({ venue: "Ground " + i, screen: "", w: 2000, h: 96, fps: 50, len: 30, on: true });
      screens.push({ venue: "Tall", screen: "", w: 1536, h: 144, fps: 60, len: 15, on: true });
      await s.app.call("screens/save", { screens });
      await s.page.evaluate(() => localStorage.clear());
      await s.open();
      await s.load(clip("hd30.mp4")); // 1280 × 720, 30 fps, 4 s
      await s.page.locator(radioSel("lenChoice", "custom")).check();
      await s.page.fill("#lenCustom", "3");
      await s.page.locator("#lenCustom").blur();
      await outcomeReady(s.page);
      const items = await s.page.locator("#specList li").evaluateAll((els) =>
        els.map((e) => [e.className, e.firstChild.textContent, e.querySelector(".who").textContent]));
      const grounds = "Ground 1, Ground 2, Ground 3, Ground 4, Ground 5 and 2 more";
      assert.deepEqual(items, [
        ["warn", rateJudders(30, 50), grounds],
        ["warn", lengthSettingOff(3, 30), grounds],
        ["warn", "Length: the video is 4.0 s but the files are 3 s, so the last 1.0 s is cut off.", "Ground 1, Ground 2, Ground 3, Ground 4, Ground 5 and 3 more"],
        ["warn", lengthSettingOff(3, 15), "Tall"],
        ["info", rateRepeats(30, 60), "Tall"],
      ]);
      // The heading counts what it says; the note is counted apart.
      assert.equal(await text(s.page, "#specHead"), "⚠ 4 things in this video don’t match the ticked screens’ specs (and 1 note)");
      assert.equal(await text(s.page, "#sumMain"), "⚠ 4 spec warnings (see Video above) · 8 screens · 2 files");
      assert.equal(await text(s.page, "#sumSub"), "Ground 1, Ground 2, Ground 3, Ground 4 and 4 more");

      await s.page.locator(radioSel("lenChoice", "screen")).check();
      await s.page.locator(radioSel("fps", "25")).check();
      await outcomeReady(s.page);
      const texts = await s.page.locator("#specList li").evaluateAll((els) => els.map((e) => e.firstChild.textContent));
      assert.deepEqual(texts, [
        rateJudders(30, 50),
        rateSettingOff(25, 50),
        rateSettingOff(25, 60),
        "Length: the 4.0 s video doesn’t divide into 30 s, so the file ends part-way through its 8th play.",
        rateRepeats(30, 60),
        "Length: the 4.0 s video doesn’t divide into 15 s, so the file ends part-way through its 4th play.",
      ]);
      await s.page.locator(radioSel("fps", "screen")).check();
      await s.load(clip("wide.mp4")); // 3840 × 80, 25 fps, 2 s
      const wide = await s.page.locator("#specList li").evaluateAll((els) => els.map((e) => e.firstChild.textContent));
      assert.ok(wide.includes("Height: the video is 80 px tall but the screen is 144 px, so it’s enlarged 80% and may look soft. Ask for a 144 px tall version."));
      assert.ok(wide.includes("Height: the video is 80 px tall but the screen is 96 px, so it’s enlarged 20% and may look soft. Ask for a 96 px tall version."));
      assert.ok(wide.includes(rateRepeats(25, 50)));
    });
  });
}
