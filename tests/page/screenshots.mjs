// Takes screenshots of the page for a person to look at:
//   node screenshots.mjs   (pictures go to test-results/)
import { session, clip, shot } from "./lib.mjs";

for (const [width, scheme] of [[1280, "light"], [1280, "dark"], [700, "light"], [700, "dark"]]) {
  const s = await session({ width, height: 900, colorScheme: scheme });
  try {
    await s.open();
    await s.load(clip(process.env.SHOT_CLIP || "hd25.mp4"));
    await s.page.locator('#tabs [data-tab="Ticked"]').click();
    const name = `page-${width}-${scheme}`;
    await s.page.screenshot({ path: `test-results/${name}-top.png` });
    await s.page.locator("#screensCard").scrollIntoViewIfNeeded();
    await s.page.evaluate(() => document.getElementById("screensCard").scrollIntoView());
    await s.page.screenshot({ path: `test-results/${name}-screens.png` });
    await s.page.evaluate(() => document.getElementById("settingsCard").scrollIntoView());
    await s.page.screenshot({ path: `test-results/${name}-settings.png` });
    await s.page.locator('#tabs [data-tab="AFL"]').click();
    await s.page.evaluate(() => document.getElementById("screensCard").scrollIntoView());
    await s.page.screenshot({ path: `test-results/${name}-league.png` });
    await s.page.locator('#tabs [data-tab="Custom sizes"]').click();
    await s.page.screenshot({ path: `test-results/${name}-slots.png` });
    await s.page.click("#editBtn");
    await s.page.screenshot({ path: `test-results/${name}-editor.png` });
    await s.page.click("#editBtn");
    await shot(s.page, `${name}-full`);
  } finally { await s.close(); }
}
