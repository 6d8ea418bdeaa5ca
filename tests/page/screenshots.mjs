// Takes screenshots of the page for a person to look at:
//   node screenshots.mjs   (pictures go to test-results/)
import { session, clip, shot, until } from "./lib.mjs";

const only = process.argv[2];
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
    // A job: a small output that finishes, then a long one that is cancelled.
    await s.app.call("screens/save", { screens: [
      { venue: "Town Oval", screen: "Fence", w: 320, h: 32, len: 2, on: true },
      { venue: "HBF Park", screen: "East ribbon", w: 13408, h: 80, fps: 50, len: 30, on: true }] });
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
    await to("diagCard");
    await snap("terminal");
  } finally { await s.close(); }
}
