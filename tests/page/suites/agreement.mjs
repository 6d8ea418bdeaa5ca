// The page repeats the program's per-screen options, tile layout and
// stripped rule to describe each ticked screen before anything is made.
// For a table of jobs, what the page shows must match what the program
// decides when the same job is started.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { session, clip, until } from "../lib.mjs";

const one = (x) => (Math.round(x * 10) / 10).toFixed(1);

// The layout sentence for the program's own decision.
function describeLayout(mode, L, w) {
  const tw = L.tileW;
  if (mode === "wrap") {
    const st = L.stretch, d = Math.abs(st - 1);
    const fit = d >= 0.005 ? `, ${st > 1 ? "stretched" : "squeezed"} ${one(d * 100)}% to fit` : "";
    return `Seamless for scrolling: ${L.tiles} cop${L.tiles === 1 ? "y" : "ies"} edge to edge${fit}, so the right edge flows into the left.`;
  }
  if (mode === "smart") return `Smart extend: the ${tw}px design is rearranged to fill ${w}px.`;
  if (mode === "cut") {
    const last = w - (L.tiles - 1) * tw;
    return last < tw ? `${L.tiles} tiles of ${tw}px, the last one cut to ${last}px.` : `${L.tiles} tiles of ${tw}px.`;
  }
  if (L.offset < 0) return `The ${tw}px tile is wider than the screen, so it’s cropped to the middle.`;
  const whole = `${L.tiles} whole tile${L.tiles === 1 ? "" : "s"} of ${tw}px`;
  return L.offset === 0 && L.gapEnd === 0 ? `${whole}, an exact fit.` : `${whole}, with ${L.offset}px of background at the start and ${L.gapEnd}px at the end.`;
}

// The page's tags, in the words of the one-line summary the program gives
// each output (its "spec" field).
function tagsAsSpec(tags) {
  const t = tags.split(" · ");
  const out = [t[0], t[1] === "video’s length" ? "original length" : t[1],
    { MP4: "MP4 H.264", MOV: "MOV H.264", HAP: "HAP", "MP4 + HAP": "MP4 + HAP" }[t[2]]];
  if (t.includes("timecode")) out.push("timecode on the right channel");
  return out;
}

const S = (venue, screen, w, h, extra = {}) => ({ venue, screen, w, h, on: true, ...extra });
const cases = [
  { name: "whole tiles with gaps", clip: "hd25.mp4", screens: [S("HBF Park", "East ribbon", 13408, 80, { fps: 50, len: 30 })],
    text: "94 whole tiles of 142px, with 30px of background at the start and 30px at the end." },
  { name: "whole tiles, exact fit", clip: "hd25.mp4", screens: [S("AAMI Park", "Field", 1920, 90, { fps: 50, len: 30, file: "mp4" })],
    text: "12 whole tiles of 160px, an exact fit." },
  { name: "a tile wider than the screen", clip: "hd25.mp4", settings: { fit: "center" }, screens: [S("", "Stub", 100, 80)],
    text: "The 142px tile is wider than the screen, so it’s cropped to the middle." },
  { name: "edge to edge", clip: "hd25.mp4", settings: { fit: "cut" }, screens: [S("HBF Park", "East ribbon", 13408, 80)],
    text: "95 tiles of 142px, the last one cut to 60px." },
  { name: "smart extend by itself", clip: "hd25.mp4", screens: [S("", "Short", 200, 80)],
    text: "Smart extend: the 142px design is rearranged to fill 200px." },
  { name: "wrap stretched", clip: "scroll.mp4", screens: [S("Optus Stadium", "Field (scrolling)", 3000, 96, { content: "scrolling", fps: 50 })],
    text: "Seamless for scrolling: 2 copies edge to edge, stretched 17.2% to fit, so the right edge flows into the left." },
  { name: "wrap squeezed, and a screen for still content left out", clip: "scroll.mp4",
    screens: [S("Optus Stadium", "Field", 3600, 96, { content: "static" }), S("Optus Stadium", "Parapet (scrolling)", 3600, 96, { content: "scrolling" })],
    text: "Seamless for scrolling: 3 copies edge to edge, squeezed 6.3% to fit, so the right edge flows into the left." },
  { name: "chosen rate and length over the venue spec, timecode on every file", clip: "hd25.mp4",
    settings: { fps: "30", lenChoice: "10", tc: "all", format: "mov" }, screens: [S("SCG", "Field", 2048, 90, { fps: 25, len: 15 })] },
  { name: "venue spec rate, length and file type", clip: "hd30.mp4", screens: [S("SCG", "Parapet", 1600, 72, { fps: 25, len: 15, file: "mov", tc: true })] },
  { name: "the video's own rate and length", clip: "hd30.mp4", settings: { fps: "0", lenChoice: "0" }, screens: [S("Kayo Stadium", "Field", 7480, 90, { fps: 30, len: 30 })] },
  { name: "same spec, two venues, size names", clip: "hd25.mp4",
    screens: [S("North", "Board", 1920, 90, { fps: 50, len: 30 }), S("South", "Board", 1920, 90, { fps: 50, len: 30 })], files: 1 },
  { name: "same spec, two venues, venue names", clip: "hd25.mp4", settings: { fileNames: "venue" },
    screens: [S("North", "Board", 1920, 90, { fps: 50, len: 30 }), S("South", "Board", 1920, 90, { fps: 50, len: 30 })], files: 2 },
  { name: "the stripped rule at the 1080 limit", clip: "hd25.mp4", stripped: true,
    screens: [S("", "Two rows", 3840, 540, { len: 5 }), S("", "Three rows", 3842, 540, { len: 5 }), S("", "Full frame", 1920, 1080, { len: 5 }), S("", "Just over", 1920, 1082, { len: 5 })] },
];

export default function () {
  describe("the page agrees with the program", () => {
    let s;
    before(async () => { s = await session(); await s.open(); });
    after(async () => { await s?.close(); });

    for (const c of cases) {
      it(c.name, async () => {
        await s.app.call("screens/save", { screens: c.screens });
        await s.page.evaluate(([settings, stripped]) => {
          localStorage.clear();
          for (const [k, v] of Object.entries(settings)) localStorage.setItem("vistrope." + k, JSON.stringify(v));
          localStorage.setItem("vistrope.stripped", JSON.stringify(stripped));
          localStorage.setItem("vistrope.tab", JSON.stringify("Ticked"));
        }, [c.settings || {}, !!c.stripped]);
        await s.open();
        await s.load(clip(c.clip));

        const shown = await s.page.locator(".tick:not(.dim)").evaluateAll((els) => els.map((e) => ({
          label: e.querySelector(".t1 b").textContent,
          tags: e.querySelector(".t1 + .muted").textContent,
          lay: e.querySelector(".lay")?.textContent || "",
          strip: !!e.querySelector(".strip"),
        })));
        const summary = await s.page.locator("#sumMain").innerText();
        const body = await s.page.evaluate(() => jobBody());

        const started = await s.app.call("start", body);
        assert.deepEqual(started, { ok: true });
        let st = await s.app.call("status");
        const planned = st.outputs;
        // The first output's mode is known once it starts.
        st = await until(s.page, async () => {
          const r = await fetch("/api/status", { method: "POST", headers: { "X-Token": new URLSearchParams(location.search).get("t") } }).then((x) => x.json());
          return r.outputs[0].mode || !r.running ? r : null;
        }, undefined, 30000);
        const first = st.outputs[0];
        await s.app.call("cancel");
        await until(s.page, async () => {
          const r = await fetch("/api/status", { method: "POST", headers: { "X-Token": new URLSearchParams(location.search).get("t") } }).then((x) => x.json());
          return !r.running;
        }, undefined, 30000);

        // One output per distinct spec, in the same order as the page's first screens.
        const firsts = shown.filter((x) => !x.lay.startsWith("Same as"));
        assert.equal(planned.length, firsts.length, "outputs");
        planned.forEach((o, i) => {
          const p = firsts[i];
          assert.deepEqual(o.spec.split(" · ").filter((x) => x !== "seamless edges"), tagsAsSpec(p.tags), `spec of ${p.label}`);
          const stripped = o.files.some((f) => f.includes("_STRIPPED_1920x1080"));
          assert.equal(p.tags.includes("+ 1920×1080 stripped"), stripped, `stripped ${p.label}`);
          assert.equal(p.tags.includes("too tall to strip"), !!c.stripped && !stripped, `too tall ${p.label}`);
          // Mode from the run for the first output; the layout itself for all.
          const mode = i === 0 ? (first.mode === "center" && /^Smart extend wasn't possible/.test(first.note || "") ? "smart" : first.mode) : null;
          if (mode) assert.equal(p.lay, describeLayout(mode, o.layout, o.size.w), `layout of ${p.label}`);
          else if (!/^Smart extend/.test(p.lay)) assert.equal(p.lay, describeLayout(p.lay.startsWith("Seamless") ? "wrap" : p.lay.includes("cut to") || /^\d+ tiles of/.test(p.lay) ? "cut" : "center", o.layout, o.size.w), `layout of ${p.label}`);
          assert.equal(o.spec.includes("seamless edges"), p.lay.startsWith("Seamless"), `wrap of ${p.label}`);
          assert.equal(p.strip, !p.lay.startsWith("Smart") && !p.lay.includes("cropped"), `strip of ${p.label}`);
        });
        if (c.text) assert.equal(firsts[0].lay, c.text);
        const fileSets = new Set(planned.flatMap((o) => o.files).filter((f) => !f.includes("_STRIPPED_")).map((f) => f.replace(/_HAP\.mov$/, "")
          .replace(/\.(mp4|mov)$/, "")));
        const m = summary.match(/(\d+) files?$/);
        assert.equal(+m[1], fileSets.size, "file count");
        if (c.files) assert.equal(fileSets.size, c.files);
      });
    }
  });
}
