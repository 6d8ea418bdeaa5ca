// The page's script, joined at build time from ui/core.js, the panels in
// ui/panels/ and ui/start.js into one inline script: one scope, so what a
// file declares at the top is seen by those after it.

"use strict";
const $ = (id) => document.getElementById(id);

// Builds an element; text children become text nodes, so outside text never
// reaches the HTML parser.
function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v == null || v === false) continue;
    if (k === "class") el.className = v;
    else if (k === "text") el.textContent = v;
    else if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k in el && typeof v !== "string") el[k] = v;
    else el.setAttribute(k, v === true ? "" : v);
  }
  for (const c of kids.flat()) if (c != null && c !== false) el.append(c instanceof Node ? c : String(c));
  return el;
}

// Numbers as the page prints them: at most three decimals.
const num = (x) => String(Math.round(x * 1000) / 1000);
const one = (x) => (Math.round(x * 10) / 10).toFixed(1);
const plural = (n, word, pl) => `${n} ${n === 1 ? word : (pl || word + "s")}`;
const ordinal = (n) => {
  const t = n % 100, o = n % 10;
  return n + (t >= 11 && t <= 13 ? "th" : o === 1 ? "st" : o === 2 ? "nd" : o === 3 ? "rd" : "th");
};

// ---------------------------------------------------------------------------
// Remembered settings

const KEY = "vistrope.";
const DEFAULTS = {
  fps: "screen", format: "mp4", fileNames: "size", tc: "screen", tcStart: "00:00:00:00", fit: "auto",
  lenChoice: "screen", lenCustom: 20, bitrate: 10, stripped: false, previewVideo: false,
  tab: "", venueNoteSeen: 0, diagOpen: true,
};
function remembered(name) {
  const def = DEFAULTS[name];
  try {
    const raw = localStorage.getItem(KEY + name);
    if (raw == null) return def;
    const v = JSON.parse(raw);
    if (def !== undefined && typeof v !== typeof def) return def;
    return v;
  } catch { return def; }
}
function remember(name, value) {
  try { localStorage.setItem(KEY + name, JSON.stringify(value)); } catch { /* private mode: settings just aren't kept */ }
}

// ---------------------------------------------------------------------------
// Page state

const state = {
  token: new URLSearchParams(location.search).get("t") || "",
  screens: [], defaultScreens: [], src: null, detectedBg: "#000000", fileManager: "folder",
  editing: false, tab: "", search: "", polling: null, running: false,
  starting: false, slotForm: null, slotMsg: "", saveDraft: null,
  // The settings as the controls set them (values as the controls hold them).
  settings: {
    fps: DEFAULTS.fps, format: DEFAULTS.format, lenChoice: DEFAULTS.lenChoice, fit: DEFAULTS.fit,
    fileNames: DEFAULTS.fileNames, tc: DEFAULTS.tc, content: "auto", lenCustom: String(DEFAULTS.lenCustom),
    bitrate: String(DEFAULTS.bitrate), tcStart: DEFAULTS.tcStart, bg: "#000000", stripped: false, previewVideo: false,
  },
};

// ---------------------------------------------------------------------------
// Calls to the program

async function api(path, body) {
  if (state.quit) throw new Error("Glimmerband has quit.");
  let res, data;
  try {
    res = await fetch("/api/" + path, {
      method: "POST",
      headers: { "X-Token": state.token, "Content-Type": "application/json" },
      body: JSON.stringify(body || {}),
    });
    data = await res.json();
  } catch {
    throw new Error("No response from the app. Is it still running?");
  }
  if (!res.ok || (data && typeof data === "object" && "error" in data)) {
    throw new Error((data && data.error) || res.statusText || "No response from the app. Is it still running?");
  }
  return data;
}
const imgUrl = (path, q) => "/api/" + path + "?" + new URLSearchParams({ t: state.token, ...q });
document.head.append(h("link", { rel: "icon", type: "image/svg+xml", href: imgUrl("icon") }));

function showError(text) {
  const b = $("banner");
  if (!b) return;
  b.textContent = text || "";
  b.classList.toggle("hidden", !text);
  if (text) b.scrollIntoView({ block: "nearest", behavior: "smooth" });
}

// Runs an action from a button: disabled with a working label until it ends.
async function busy(btn, label, fn) {
  const was = btn.textContent;
  btn.disabled = true;
  btn.textContent = label;
  try { await fn(); } catch (e) { showError(e.message); } finally {
    btn.textContent = was;
    btn.disabled = false;
    refresh();
  }
}

// ---------------------------------------------------------------------------
// What each output will be, as the program answers for the current request:
// files (and which already exist), mode, layout words, the smart plan or its
// failure, and the delivery checks. At most one request runs and one waits.

const oc = { key: "", reply: null, error: "", busy: false, again: false, timer: null, pending: null };

// The request as far as it changes what is made: colour and bit rate don't.
function outcomeKey(b) {
  const { background, bitrateMbps, ...rest } = b.options;
  return JSON.stringify({ ...b, options: rest, previewVideo: false });
}
// The answer for the page as it is now, or null while it is being worked out.
function outcome() {
  if (!state.src || !jobScreens().length) return null;
  return oc.key === outcomeKey(jobBody()) ? oc : null;
}
function requestOutcomes() {
  if (oc.busy) { oc.again = true; return oc.pending; }
  oc.busy = true;
  oc.pending = (async () => {
    let asked = false;
    do {
      oc.again = false;
      if (!state.src || !jobScreens().length) break;
      const b = jobBody(), key = outcomeKey(b);
      if (key === oc.key) break;
      let reply = null, error = "";
      asked = true;
      try { reply = await api("outcomes", b); } catch (e) { error = e.message; }
      oc.key = key;
      oc.reply = reply;
      oc.error = error;
      if (!error && state.startError && $("banner").textContent === state.startError) { showError(""); state.startError = ""; }
    } while (oc.again);
    oc.busy = false;
    if (asked) refresh();
  })();
  return oc.pending;
}
// The output that makes screen i of jobScreens(), and whether i is its first screen.
function outputOf(i) {
  const r = outcome();
  if (!r || !r.reply) return null;
  for (const out of r.reply.outputs) {
    const at = out.screenIndex.indexOf(i);
    if (at >= 0) return { out, first: at === 0, firstIndex: out.screenIndex[0] };
  }
  return null;
}

// The body of a job or preview request.
function jobBody() {
  return { path: state.src ? state.src.path : "", screens: jobScreens(), options: opts(),
    previewVideo: state.settings.previewVideo, stripped: state.settings.stripped };
}

// ---------------------------------------------------------------------------
// Rendering: each panel draws from its own slice of the page's state, and
// only when that slice differs from the one it last drew, so a keystroke in
// one panel leaves the others (and any focus or half-typed value in them)
// alone.

const panels = [];
// slice() returns plain data (compared as JSON); draw(slice) puts it on the page.
function panel(slice, draw) {
  const p = { slice, draw, drawn: null };
  panels.push(p);
  return p;
}
// The panel's controls already show its current state (the user just typed
// it there): taken as drawn, so the next refresh leaves them be.
function shown(p) { p.drawn = JSON.stringify(p.slice()); }

// Draws one panel if its slice changed: for panels whose state changes on
// their own (a fetch answered, a timer), which asks the program for nothing.
function redraw(p) {
  const s = p.slice();
  if (JSON.stringify(s) === p.drawn) return;
  p.draw(s);
  // Drawing may settle state of its own (a tab that no longer exists).
  shown(p);
}

function refresh() {
  for (const p of panels) redraw(p);
  clearTimeout(oc.timer);
  oc.timer = setTimeout(requestOutcomes, 120);
  schedulePreview(450);
}

// ---------------------------------------------------------------------------
// Words and links the panels share

const two = (n) => String(n).padStart(2, "0");
const baseName = (p) => String(p || "").split(/[\\/]/).pop();
// "Show in …": the file manager may open behind the browser, or not at all,
// so the link says what it did and where the file is.
function revealLink(path) {
  const sign = h("span", { class: "sign", role: "status" });
  const btn = h("button", { type: "button", class: "link", onclick: async () => {
    sign.textContent = "";
    try {
      await api("reveal", { path });
      const dir = String(path).replace(/[\\/][^\\/]*$/, "");
      sign.textContent = `Asked ${state.fileManager} to show it. If no window opened, it’s in ${dir}`;
    } catch (e) { showError(e.message); }
  } }, "Show in " + state.fileManager);
  return h("span", {}, btn, sign);
}


// When a file was made, in words: "today at 14:02", "on 15 Dec at 09:30".
function madeWhen(ms) {
  const d = new Date(ms), now = new Date(), hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  if (d.toDateString() === now.toDateString()) return `today at ${hm}`;
  const y = new Date(now); y.setDate(now.getDate() - 1);
  if (d.toDateString() === y.toDateString()) return `yesterday at ${hm}`;
  return `on ${d.toLocaleDateString(undefined, { day: "numeric", month: "short" })} at ${hm}`;
}
// The files the next job would replace, in one sentence; "" when none.
function replacesText() {
  const r = outcome();
  if (!r || !r.reply) return "";
  const ex = r.reply.outputs.flatMap((o) => o.existing);
  if (!ex.length) return "";
  const latest = Math.max(...ex.map((e) => e.modified));
  return `Replaces ${ex.length === 1 ? "a file" : plural(ex.length, "file")} made ${madeWhen(latest)}`;
}
