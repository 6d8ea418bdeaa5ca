// What the page says each ticked screen gets, before Create: the texts come
// from the program's outcomes call, a smart extend that can't work is shown
// as failing with a way out, and files that already exist are named.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { session, clip, until, tempDir } from "../lib.mjs";

const S = (venue, screen, w, h, extra = {}) => ({ venue, screen, w, h, on: true, ...extra });
const text = (page, sel) => page.locator(sel).innerText();

async function openWith(s, screens, settings = {}) {
  await s.app.call("screens/save", { screens });
  await s.page.evaluate((st) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(st)) localStorage.setItem("vistrope." + k, JSON.stringify(v));
    localStorage.setItem("vistrope.tab", JSON.stringify("Ticked"));
  }, settings);
  await s.open();
}
// The Ticked tab's first-screen blocks: label and layout sentence.
const shownLayouts = (page) => page.locator(".tick").evaluateAll((els) => els.map((e) => ({
  label: e.querySelector(".t1 b").textContent, tags: e.querySelector(".t1 + .muted").textContent,
  lay: e.querySelector(".lay")?.textContent || "", fails: e.classList.contains("fails"),
})));
// A private copy of a clip, so files made next to it are this test's own.
function own(name) {
  const dir = tempDir("outcomes");
  const to = path.join(dir, name);
  fs.copyFileSync(clip(name), to);
  return to;
}

export default function () {
  describe("what each screen gets, before Create", () => {
    let s;
    before(async () => { s = await session(); await s.page.goto(s.app.url); });
    after(async () => { await s?.close(); });

    it("shows the program's own words for each output and counts its files", async () => {
      const screens = [S("HBF Park", "East ribbon", 13408, 80, { fps: 50, len: 30 }), S("AAMI Park", "Field", 1920, 90, { fps: 50, len: 30 }),
        S("North", "Board", 1920, 90, { fps: 50, len: 30 }), S("", "Short", 200, 80)];
      await openWith(s, screens, { fileNames: "venue", tc: "all" });
      const src = own("hd25.mp4");
      await s.load(src);
      const body = await s.page.evaluate(() => jobBody());
      const said = await s.app.call("outcomes", body);
      const shown = await shownLayouts(s.page);
      assert.deepEqual(shown.map((x) => x.lay), [
        said.outputs[0].words, said.outputs[1].words,
        "Same as AAMI Park Field: made once, then saved under this screen’s name too.", said.outputs[2].words]);
      assert.equal(said.outputs[0].words, "94 whole tiles of 142px, with 30px of background at the start and 30px at the end.");
      assert.match(said.outputs[2].words, /^Smart extend isn’t possible here \(this video is too narrow to extend smartly: .*\), so whole tiles are used instead: 1 whole tile of 142px, with 29px of background at the start and 29px at the end\.$/);
      assert.equal(shown[0].tags, said.outputs[0].spec);
      assert.equal(await text(s.page, "#sumMain"), "4 screens · 4 files");
      assert.equal(await text(s.page, "#mainBtn"), "Create 4 videos");
      // The file-name example is a file this job makes, timecode tail included.
      assert.equal(await text(s.page, "#namesNote"), "For example hd25_HBF Park East ribbon_13408x80_TC.mp4. Screens with a name tag use the tag instead.");
      assert.deepEqual(s.errors, []);
    });

    it("a chosen smart extend that can't work is shown failing before Create, with whole tiles offered", async () => {
      await openWith(s, [S("Stadium", "Field board", 1920, 90, { len: 1 })], { fit: "smart" });
      await s.load(own("wide.mp4"));
      const [shown] = await shownLayouts(s.page);
      assert.equal(shown.lay, "Smart extend would fail here: output is too small to rearrange this video.");
      assert.equal(shown.fails, true);
      assert.match(await text(s.page, "#sumMain"), /^⚠ 1 file would fail \(see Ticked\) · 2 spec warnings \(see Video above\) · 1 screen · 1 file$/);

      await s.page.getByRole("button", { name: "Use whole tiles for this screen" }).click();
      await until(s.page, () => !oc.busy && outcome() !== null && !document.querySelector(".tick.fails"), undefined, 20000);
      const [after] = await shownLayouts(s.page);
      assert.equal(after.lay, "Smart extend isn’t possible here (output is too small to rearrange this video), so whole tiles are used instead: The 4320px tile is wider than the screen, so it’s cropped to the middle.");
      assert.equal(await s.page.locator('input[name="fit"]:checked').getAttribute("value"), "auto");

      // The job does what was said.
      await s.page.click("#mainBtn");
      await until(s.page, () => /^1 of 1 made/.test(document.getElementById("filesHint").textContent), undefined, 120000);
      const st = await s.app.call("status");
      assert.equal(st.outputs[0].mode, "center");
      assert.equal(st.outputs[0].note, "Smart extend wasn't possible (output is too small to rearrange this video), so whole tiles were used instead");
    });

    it("names the files a job would replace and asks once before replacing them", async () => {
      const screens = [S("Oval", "Fence", 320, 32, { len: 1 }), S("Oval", "Gate", 480, 48, { len: 1 })];
      await openWith(s, screens);
      const src = own("hd25.mp4");
      await s.load(src);
      assert.doesNotMatch(await text(s.page, "#sumSub"), /Replaces/);
      await s.page.click("#mainBtn");
      await until(s.page, () => /^2 of 2 made/.test(document.getElementById("filesHint").textContent), undefined, 60000);
      // The made files are found on the next answer.
      await s.page.evaluate(() => { oc.key = ""; refresh(); });
      await until(s.page, () => /Replaces 2 files made today at \d\d:\d\d$/.test(document.getElementById("sumSub").textContent), undefined, 20000);

      const asked = [];
      session.onDialog = (d) => { asked.push(d.message()); d.dismiss(); };
      try {
        await s.page.click("#mainBtn");
        await until(s.page, () => true);
        assert.equal(asked.length, 1);
        assert.match(asked[0], /^Replaces 2 files made today at \d\d:\d\d\. Replace them\?$/);
        assert.equal((await s.app.call("status")).outputs.length, 2, "no new job");
        assert.equal(await s.page.locator("#progress").isHidden(), true);
      } finally { session.onDialog = null; }
    });

    it("a slot name half typed while an answer lands is kept, with the cursor in it", async () => {
      await openWith(s, [S("North", "Board", 1920, 90, { fps: 50, len: 30 })]);
      await s.load(clip("hd25.mp4"));
      await until(s.page, () => outcome() !== null, undefined, 20000);
      await s.page.locator('#tabs [data-tab="Custom sizes"]').click();
      let release, asked = 0;
      const hold = new Promise((r) => { release = r; });
      await s.page.route("**/api/outcomes", async (r) => { asked++; await hold; await r.continue(); });
      try {
        const slot = s.page.locator('[data-slot="1"]');
        await slot.getByLabel("Width").fill("1408");
        await slot.getByLabel("Height").fill("136");
        for (let i = 0; i < 200 && !asked; i++) await new Promise((r) => setTimeout(r, 50));
        assert.equal(asked, 1, "the answer for the new size is under way");
        const name = slot.getByLabel("Name");
        await name.click();
        await name.pressSequentially("Ba", { delay: 60 });
        await name.evaluate((el) => { el.typedBefore = true; });
        release();
        await until(s.page, () => outcome() !== null, undefined, 20000);
        // The view was rebuilt for the answer.
        assert.equal(await name.evaluate((el) => el.typedBefore), undefined);
        await name.pressSequentially("nd", { delay: 60 });
        assert.equal(await name.inputValue(), "Band");
        await name.press("Tab");
        assert.equal(await s.page.evaluate(() => state.screens.find((x) => x.slot === 1).screen), "Band");
      } finally { await s.page.unroute("**/api/outcomes"); }
      assert.deepEqual(s.errors, []);
    });
  });
}
