// ---------------------------------------------------------------------------
// Screens: what goes into a job and what each screen gets

const label = (s) => (s.venue && s.screen ? s.venue + " " + s.screen : s.venue || s.screen || "");
const shownLabel = (s) => label(s) || (s.slot ? `Custom size ${s.slot}` : `${s.w} × ${s.h}`);
const suits = (s) => !s.content || !state.src || s.content === contentType();
const usable = (s) => !s.slot || (s.w >= 16 && s.h >= 16);
const inJob = (s) => s.on && suits(s) && usable(s);
const jobScreens = () => state.screens.filter(inJob);

const FILE_TAG = { mp4: "MP4", mov: "MOV", hap: "HAP", both: "MP4 + HAP" };
// A screen's own delivery spec, as its record gives it.
function ownTags(s) {
  const t = [];
  if (s.fps > 0) t.push(num(s.fps) + " fps");
  if (s.len > 0) t.push(num(s.len) + " s");
  if (FILE_TAG[s.file]) t.push(FILE_TAG[s.file]);
  if (s.tc) t.push("timecode");
  if (s.name) t.push("…_" + s.name);
  if (s.content === "scrolling") t.push("scrolling videos only");
  else if (s.content === "static") t.push("non-scrolling videos only");
  return t.join(" · ");
}
// What a ticked screen gets: its output's spec from the program.
function tags(s, out) {
  if (!out) return ownTags(s);
  const t = [out.spec];
  if (s.name) t.push("…_" + s.name);
  if (out.stripped === true) t.push("+ 1920×1080 stripped");
  else if (out.stripped === false) t.push("too tall to strip");
  return t.join(" · ");
}

// The boxes of an output's sketch, drawn from the program's layout: none
// for smart extend or a cropped single tile.
function boxesOf(out) {
  const L = out.layout, w = out.size.w, tw = L.tileW, boxes = [];
  if (out.mode === "wrap") for (let i = 0; i < L.tiles; i++) boxes.push({ w: w / L.tiles, tile: true });
  else if (out.mode === "cut") {
    const last = w - (L.tiles - 1) * tw;
    for (let i = 0; i < L.tiles; i++) boxes.push({ w: i === L.tiles - 1 ? last : tw, tile: true, cut: i === L.tiles - 1 && last < tw });
  } else if (out.mode === "center" && L.offset >= 0) {
    if (L.offset) boxes.push({ w: L.offset });
    for (let i = 0; i < L.tiles; i++) boxes.push({ w: tw, tile: true });
    if (L.gapEnd) boxes.push({ w: L.gapEnd });
  }
  return boxes;
}

// The sketch is drawn in proportion to the screen (24 px stand for its
// height); a long one scrolls sideways rather than squashing its tiles.
const STRIP_H = 24;
function stripEl(s, boxes, height) {
  const el = h("div", { class: "strip", "aria-hidden": "true" });
  const thumb = state.src ? `url("${thumbUrl()}")` : "";
  for (const b of boxes) {
    const d = h("div", { class: b.tile ? "tile" + (b.cut ? " cutt" : "") : "" });
    d.style.width = `${b.w * STRIP_H / height}px`;
    if (b.tile) { if (thumb) d.style.backgroundImage = thumb; } else d.style.background = state.settings.bg;
    el.append(d);
  }
  return el;
}

// Delivery check: what each ticked screen asks of the video, from the
// program's answer: [{level, text, screens}] with equal texts merged.
function specChecks() {
  const r = outcome(), list = jobScreens();
  if (!r || !r.reply) return [];
  return r.reply.checks.map((c) => ({ level: c.level, text: c.text, screens: c.screens.map((i) => shownLabel(list[i])) }));
}
function screenChecks(i) {
  const r = outcome();
  if (!r || !r.reply) return [];
  return r.reply.checks.filter((c) => c.screens.includes(i)).map((c) => [c.level, c.text]);
}
function whoList(names) {
  const shown = names.slice(0, 5).join(", ");
  return names.length > 5 ? `${shown} and ${names.length - 5} more` : shown;
}

// Tabs: Ticked, Custom sizes, then the leagues in order of first appearance.
function leagues() {
  const seen = [];
  for (const s of state.screens) if (!s.slot) { const l = s.league || "Other"; if (!seen.includes(l)) seen.push(l); }
  return seen;
}
function tabList() { return ["Ticked", "Custom sizes", ...leagues()]; }
function tabCount(t) {
  const on = state.screens.filter((s) => s.on);
  if (t === "Ticked") return on.filter(usable).length;
  if (t === "Custom sizes") return on.filter((s) => s.slot && usable(s)).length;
  return on.filter((s) => !s.slot && (s.league || "Other") === t).length;
}

// The screens card's head: the count, the buttons and the tabs.
panel(() => ({
  ticked: jobScreens().length, unused: state.screens.filter((s) => s.on && usable(s) && !suits(s)).length,
  anyOn: state.screens.some((s) => s.on), editing: state.editing, tab: state.tab, search: !!state.search,
  tabs: state.editing ? [] : tabList().map((t) => [t, tabCount(t)]),
}), renderScreensHead);
function renderScreensHead({ ticked, unused, anyOn, editing }) {
  $("screensHint").textContent = plural(ticked, "screen") + " ticked" + (unused ? ` (+${unused} not used for this video)` : "");
  $("untickAll").classList.toggle("hidden", !anyOn || editing);
  $("editBtn").textContent = editing ? "Done" : "Edit list";
  $("search").placeholder = editing ? "Filter the list" : "Search venues or screens";
  $("search").setAttribute("aria-label", $("search").placeholder);
  const tabs = $("tabs");
  tabs.classList.toggle("hidden", editing);
  if (!editing) {
    const all = tabList();
    if (!all.includes(state.tab)) state.tab = defaultTab();
    tabs.replaceChildren(...all.map((t) => {
      const sel = t === state.tab && !state.search, n = tabCount(t);
      return h("button", { type: "button", role: "tab", class: "tab", "aria-selected": String(sel), "aria-controls": "screenList", tabindex: sel ? "0" : "-1",
        "data-tab": t, onclick: () => chooseTab(t), onkeydown: tabKeys }, t, h("span", { class: "cnt" + (n ? " on" : ""), text: String(n) }));
    }));
    if (state.search && !tabs.querySelector('[tabindex="0"]')) tabs.firstChild.tabIndex = 0;
  }
}

// The list under the tabs: everything its views read. Only the Ticked and
// Custom sizes views show what the program answered, and only Ticked draws
// sketches (the video's frame on the background colour).
const listPanel = panel(() => {
  const src = state.src, answers = !state.editing && !state.search && (state.tab === "Ticked" || state.tab === "Custom sizes");
  const r = answers ? outcome() : null, sketches = answers && state.tab === "Ticked";
  return {
    editing: state.editing, search: state.search, tab: state.tab, screens: state.screens, content: contentType(), src: !!src,
    sketch: sketches && [src && src.path, src && src.still, src && src.duration, state.settings.bg], outcome: r && [r.reply, r.error],
    slotForm: state.screens.indexOf(state.slotForm), slotMsg: state.slotMsg, canSuggest: !!state.canSuggest,
  };
}, renderScreenList);
function renderScreenList() {
  const box = $("screenList"), was = document.activeElement;
  const focusKey = box.contains(was) ? was.dataset.k : null;
  // A field being typed in may hold text not committed yet (it is taken on
  // change): the rebuilt field gets it back, with the cursor where it was.
  const typing = focusKey && (was.type === "text" || was.type === "number" || was.tagName === "TEXTAREA") ? was : null;
  const caret = typing && typeof was.selectionStart === "number" ? [was.selectionStart, was.selectionEnd] : null;
  box.replaceChildren(...(state.editing ? editorView() : state.search ? searchView() :
    state.tab === "Ticked" ? tickedView() : state.tab === "Custom sizes" ? slotsView() : leagueView(state.tab)));
  // Ticking rebuilds the list; the keyboard focus stays on the same control.
  if (focusKey) {
    const el = box.querySelector(`[data-k="${CSS.escape(focusKey)}"]`);
    if (!el) return;
    if (typing && el.value !== typing.value) el.value = typing.value;
    el.focus();
    if (caret && typeof el.selectionStart === "number") el.setSelectionRange(...caret);
  }
}
function tabKeys(ev) {
  const all = [...$("tabs").children], i = all.indexOf(ev.currentTarget);
  let j = -1;
  if (ev.key === "ArrowRight") j = (i + 1) % all.length;
  else if (ev.key === "ArrowLeft") j = (i - 1 + all.length) % all.length;
  else if (ev.key === "Home") j = 0;
  else if (ev.key === "End") j = all.length - 1;
  if (j < 0) return;
  ev.preventDefault();
  chooseTab(all[j].dataset.tab);
  $("tabs").children[j].focus();
}
function defaultTab() {
  const saved = remembered("tab");
  if (saved && tabList().includes(saved)) return saved;
  const first = state.screens.find((s) => s.on && !s.slot);
  if (first) return first.league || "Other";
  return "A-League";
}
function chooseTab(t) {
  state.tab = t;
  state.slotMsg = "";
  state.search = "";
  $("search").value = "";
  remember("tab", t);
  refresh();
}

function emptyBox(...kids) { return h("div", { class: "empty" }, ...kids); }

function screenRow(s) {
  const fits = suits(s);
  return h("div", { class: "srow" + (fits ? "" : " dim") },
    h("label", {},
      h("input", { type: "checkbox", checked: !!s.on, "data-k": "on" + state.screens.indexOf(s), onchange: (ev) => { s.on = ev.target.checked; screensChanged(); } }),
      h("span", { class: "nm", text: s.screen || "Screen" }),
      h("span", { class: "sz", text: `${s.w} × ${s.h}` }),
      h("span", { class: "tg", text: ownTags(s) + (fits ? "" : " (not made for this video)") })));
}

function venueCards(list, withLeague) {
  const groups = new Map();
  for (const s of list) {
    const k = (s.league || "") + "\u0000" + (s.venue || "");
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k).push(s);
  }
  return [...groups.values()].map((g) => {
    const on = g.filter((s) => s.on).length;
    const head = h("input", { type: "checkbox", "data-k": "venue" + state.screens.indexOf(g[0]), "aria-label": "Tick every screen of " + (g[0].venue || "Other screens"),
      checked: on === g.length, indeterminate: on > 0 && on < g.length,
      onchange: (ev) => { for (const s of g) s.on = ev.target.checked; screensChanged(); } });
    return h("div", { class: "venue" },
      h("div", { class: "vh" }, head, h("span", {}, g[0].venue || "Other screens",
        withLeague ? h("span", { class: "lg", text: " · " + (g[0].league || "Other") }) : null),
        h("span", { class: "of", text: `${on} of ${g.length}` })),
      ...g.map((s) => screenRow(s)));
  });
}

function matches(s, q) {
  q = q.toLowerCase();
  return [s.league || "", s.venue || "", s.screen || "", `${s.w}x${s.h}`, `${s.w} x ${s.h}`].some((t) => t.toLowerCase().includes(q));
}

function leagueView(league) {
  const listed = state.screens.filter((s) => !s.slot);
  if (!listed.length) return [emptyBox("No screens yet. Click ", h("b", { text: "Edit list" }), " to add one.")];
  const list = listed.filter((s) => (s.league || "Other") === league);
  if (!list.length) return [emptyBox("No screens in this league.")];
  return venueCards(list, false);
}
function searchView() {
  const q = state.search.trim();
  const list = state.screens.filter((s) => !s.slot && matches(s, q));
  if (!list.length) return [emptyBox(`No screens match “${q}”.`)];
  return venueCards(list, true);
}

function tickedView() {
  const list = state.screens.filter((s) => s.on && usable(s));
  if (!list.length) return [emptyBox("Nothing ticked yet. Pick a league above, or search for a venue.")];
  const inJobList = jobScreens(), r = outcome();
  return list.map((s) => {
    const fits = suits(s), i = inJobList.indexOf(s), at = fits ? outputOf(i) : null;
    const el = h("div", { class: "tick" + (fits ? "" : " dim") + (at && at.out.error ? " fails" : "") },
      h("div", { class: "t1" }, h("b", { text: shownLabel(s) }), h("span", { class: "muted", text: `${s.w} × ${s.h}` }),
        h("button", { type: "button", class: "link", onclick: () => { s.on = false; screensChanged(); } }, "Untick")),
      h("div", { class: "muted", text: tags(s, at && at.out) + (fits ? "" : " (not made for this video)") }));
    if (!fits) return el;
    if (!state.src) { el.append(h("div", { class: "lay muted", text: "Choose a video to see how it fits." })); return el; }
    if (r && r.error) { el.append(h("div", { class: "lay err", text: "Can’t work out this screen: " + r.error })); return el; }
    if (!at) { el.append(h("div", { class: "lay muted pending", text: "Working out what this screen gets…" })); return el; }
    const lines = screenChecks(i);
    if (lines.length) el.append(h("ul", { class: "spec" }, ...lines.map(([lv, t]) => h("li", { class: lv, text: t }))));
    if (!at.first) {
      const first = shownLabel(inJobList[at.firstIndex]);
      el.append(h("div", { class: "lay muted", text: at.out.fileSets > 1 ? `Same as ${first}: made once, then saved under this screen’s name too.`
        : `Same as ${first}, so they share one file.` }));
      return el;
    }
    el.append(h("div", { class: "lay" + (at.out.error ? " err" : ""), text: at.out.words }));
    if (at.out.error) {
      el.append(h("div", { class: "row fixes" },
        h("button", { type: "button", class: "btn small", onclick: () => setFit("auto") }, "Use whole tiles for this screen"),
        h("span", { class: "muted", text: "Switches Layout to Automatic: smart extend where it works, whole tiles where it can’t." })));
    }
    const boxes = boxesOf(at.out);
    if (boxes.length) {
      el.append(stripEl(s, boxes, at.out.size.h));
      const whole = at.out.size.w * STRIP_H / at.out.size.h;
      if (whole > 560) el.append(h("div", { class: "muted", text: `Drawn in proportion; scroll along it to see all ${at.out.size.w} px.` }));
    }
    return el;
  });
}
function setFit(v) {
  state.settings.fit = v;
  drawSettings();
  remember("fit", v);
  refresh();
}

// The editor: every screen but the slots, each change normalised and saved.
const RATES = [24, 25, 29.97, 30, 50, 59.94, 60];
function editorView() {
  const q = state.search.trim();
  const list = state.screens.filter((s) => !s.slot && (!q || matches(s, q)));
  const used = (f) => [...new Set(state.screens.filter((s) => !s.slot && s[f]).map((s) => s[f]))];
  const dl = (id, vals) => h("datalist", { id }, ...vals.map((v) => h("option", { value: v })));
  const rows = list.map((s) => {
    const txt = (f, ph, listId) => h("input", { type: "text", value: s[f] || "", placeholder: ph, "aria-label": ph, list: listId,
      onchange: (ev) => editScreen(s, f, ev.target.value, ev.target) });
    const size = (f, ph) => h("input", { type: "number", min: "16", step: "2", value: String(s[f]), "aria-label": ph,
      onchange: (ev) => editScreen(s, f, ev.target.value, ev.target) });
    const rates = RATES.includes(s.fps) || !s.fps ? RATES : [...RATES, s.fps].sort((a, b) => a - b);
    const sel = (f, options, cur, ph) => h("select", { "aria-label": ph, onchange: (ev) => editScreen(s, f, ev.target.value) },
      ...options.map(([v, t]) => h("option", { value: v, selected: String(cur) === v, text: t })));
    return h("div", { class: "edrow", "data-idx": String(state.screens.indexOf(s)) },
      h("div", { class: "l1" }, txt("league", "League", "edLeagues"), txt("venue", "Venue", "edVenues"), txt("screen", "Screen name"),
        size("w", "Width"), h("span", { class: "muted", text: "×" }), size("h", "Height"),
        h("button", { type: "button", class: "link", onclick: () => { state.screens.splice(state.screens.indexOf(s), 1); screensChanged(); } }, "Remove")),
      h("div", { class: "l2" },
        sel("fps", [["", "Rate: setting"], ...rates.map((r) => [String(r), r + " fps"])], s.fps || "", "Frame rate"),
        h("input", { type: "number", min: "1", step: "1", value: s.len ? String(s.len) : "", placeholder: "Length (s)", "aria-label": "Length in seconds",
          onchange: (ev) => editScreen(s, "len", ev.target.value, ev.target) }),
        sel("file", [["", "File: setting"], ["mp4", "MP4 (H.264)"], ["mov", "MOV (H.264)"], ["hap", "HAP .mov"], ["both", "MP4 + HAP"]], s.file || "", "File type"),
        sel("content", [["", "Any video"], ["scrolling", "Scrolling videos only"], ["static", "Non-scrolling only"]], s.content || "", "Content"),
        h("label", { class: "row" }, h("input", { type: "checkbox", checked: !!s.tc, onchange: (ev) => editScreen(s, "tc", ev.target.checked) }), "Timecode"),
        txt("name", "Name ends")));
  });
  const add = h("button", { type: "button", class: "btn small", onclick: addScreen }, "+ Add screen");
  const restore = h("button", { type: "button", class: "btn small", onclick: restoreDefaults }, "Restore default list");
  return [dl("edLeagues", used("league")), dl("edVenues", used("venue")), ...rows,
    h("div", { class: "row" }, add, restore, h("span", { class: "muted", text: "Changes save automatically." }))];
}

// Trims texts, rounds sizes up to at least 16, drops empty optional fields.
function normScreen(s) {
  for (const f of ["league", "venue", "screen", "name", "file", "content"]) if (typeof s[f] === "string") s[f] = s[f].trim();
  for (const f of ["w", "h"]) s[f] = Math.max(16, Math.round(+s[f] || 0));
  for (const f of ["fps", "len"]) { const v = +s[f]; if (v > 0) s[f] = v; else delete s[f]; }
  for (const f of ["league", "file", "content", "name", "tc"]) if (!s[f]) delete s[f];
  if (s.venue == null) s.venue = "";
  if (s.screen == null) s.screen = "";
  return s;
}
function editScreen(s, f, v, input) {
  s[f] = v;
  normScreen(s);
  if (input && input.type !== "checkbox" && input.tagName === "INPUT") input.value = s[f] == null ? "" : String(s[f]);
  shown(listPanel);
  screensChanged();
}
function addScreen() {
  const last = [...state.screens].reverse().find((s) => !s.slot) || {};
  const s = normScreen({ league: last.league, venue: last.venue || "", screen: "", w: 1920, h: 80, fps: last.fps, len: last.len, file: last.file, on: true });
  state.screens.splice(firstSlotIndex(), 0, s);
  state.search = "";
  $("search").value = "";
  screensChanged();
  const box = $("screenList").querySelector(`[data-idx="${state.screens.indexOf(s)}"] input[aria-label="Screen name"]`);
  if (box) box.focus();
}
function restoreDefaults() {
  if (!confirm("Replace your screen list with the default list?")) return;
  const slots = state.screens.filter((s) => s.slot);
  state.screens = [...structuredClone(state.defaultScreens), ...slots];
  screensChanged();
}
function firstSlotIndex() { const i = state.screens.findIndex((s) => s.slot); return i < 0 ? state.screens.length : i; }

// Custom sizes: three slots of one's own.
function slotsView() {
  const slots = state.screens.filter((s) => s.slot).sort((a, b) => a.slot - b.slot);
  const cards = slots.map((s) => {
    const field = (f, ph, type) => h("input", { type, "data-k": `slot${s.slot}.${f}`, value: type === "number" ? (s[f] ? String(s[f]) : "") : s[f] || "", placeholder: ph, "aria-label": ph,
      min: type === "number" ? "0" : null, step: f === "w" || f === "h" ? "2" : null, oninput: f === "w" || f === "h" ? (ev) => slotSize(s, f, ev.target.value) : null,
      onchange: (ev) => slotEdit(s, f, ev.target.value) });
    const sel = (f, options, ph) => h("select", { "aria-label": ph, onchange: (ev) => slotEdit(s, f, ev.target.value) },
      ...options.map(([v, t]) => h("option", { value: v, selected: String(s[f] || "") === v, text: t })));
    const info = slotText(s);
    return h("div", { class: "slot" + (s.on && usable(s) ? " on" : ""), "data-slot": String(s.slot) },
      h("label", { class: "row" }, h("input", { type: "checkbox", checked: !!s.on, "data-k": "slot" + s.slot, onchange: (ev) => { s.on = ev.target.checked; screensChanged(); } }),
        h("b", { text: `Custom size ${s.slot}` })),
      field("screen", "Name", "text"),
      h("div", { class: "sl2" }, field("w", "Width", "number"), field("h", "Height", "number")),
      h("div", { class: "sl2" }, sel("fps", [["", "Rate: setting"], ...RATES.map((r) => [String(r), r + " fps"])], "Frame rate"), field("len", "Length (s)", "number")),
      sel("file", [["", "File: setting"], ["mp4", "MP4 (H.264)"], ["mov", "MOV (H.264)"], ["hap", "HAP .mov"], ["both", "MP4 + HAP"]], "File type"),
      h("label", { class: "row" }, h("input", { type: "checkbox", checked: !!s.tc, onchange: (ev) => slotEdit(s, "tc", ev.target.checked) }), "Timecode"),
      h("div", { class: "muted slotinfo", text: info }),
      h("div", { class: "row" }, h("button", { type: "button", class: "link", onclick: () => clearSlot(s) }, "Clear"),
        h("button", { type: "button", class: "link", onclick: () => openSaveForm(s) }, "Save to My screens…")));
  });
  const out = [h("p", { class: "muted", text: "Make up to three sizes of your own. They are made together with the ticked venues." }),
    h("div", { class: "slots" }, ...cards)];
  if (state.slotForm) out.push(saveForm(state.slotForm));
  if (state.slotMsg) out.push(h("div", { class: "msg", role: "status", text: state.slotMsg }));
  return out;
}
// A slot's size and spec: what the program says it gets once it is in a
// job with a video, else its own settings.
function slotText(s) {
  if (!usable(s)) return "Enter a width and height to make this size.";
  const at = s.on ? outputOf(jobScreens().indexOf(s)) : null;
  return [`${s.w} × ${s.h}`, at ? tags(s, at.out) : ownTags(s)].filter(Boolean).join(" · ");
}
function slotInfo(s) {
  const card = $("screenList").querySelector(`[data-slot="${s.slot}"]`);
  if (!card) return;
  card.querySelector(".slotinfo").textContent = slotText(s);
  card.querySelector("input[type=checkbox]").checked = !!s.on;
  card.classList.toggle("on", s.on && usable(s));
}
function slotSize(s, f, v) {
  const wasEmpty = !usable(s) || !(s.w >= 16 && s.h >= 16);
  s[f] = Math.round(+v || 0);
  if (wasEmpty && usable(s)) s.on = true;
  shown(listPanel);
  screensChanged();
  slotInfo(s);
}
function slotEdit(s, f, v) {
  if (f === "w" || f === "h") s[f] = Math.round(+v || 0);
  else if (f === "fps" || f === "len") { if (+v > 0) s[f] = +v; else delete s[f]; }
  else if (f === "tc") { if (v) s.tc = true; else delete s.tc; }
  else { const t = String(v).trim(); if (t) s[f] = t; else if (f === "screen") s.screen = ""; else delete s[f]; }
  shown(listPanel);
  screensChanged();
  slotInfo(s);
}
function emptySlot(n) { return { venue: "", screen: "", w: 0, h: 0, on: false, slot: n }; }
function clearSlot(s) {
  state.screens[state.screens.indexOf(s)] = emptySlot(s.slot);
  if (state.slotForm === s) state.slotForm = null;
  screensChanged();
}
function openSaveForm(s) {
  state.slotMsg = "";
  if (!(s.w >= 16 && s.h >= 16)) { state.slotMsg = "Enter a width and height first."; state.slotForm = null; }
  else state.slotForm = s;
  state.saveDraft = { venue: "", name: s.screen || "", send: false, note: "" };
  refresh();
}
function saveForm(s) {
  // What is typed here is kept in state.saveDraft, so a rebuilt view shows it again.
  const d = state.saveDraft, keep = (k) => (ev) => { d[k] = ev.target.type === "checkbox" ? ev.target.checked : ev.target.value; };
  const venue = h("input", { type: "text", placeholder: "Venue or client", "aria-label": "Venue or client", "data-k": "save.venue",
    value: d.venue, oninput: keep("venue") });
  const name = h("input", { type: "text", placeholder: "Screen name", "aria-label": "Screen name", "data-k": "save.name",
    value: d.name, oninput: keep("name") });
  // Sending is offered only where the build names a service, and only when asked for.
  const send = h("input", { type: "checkbox", checked: d.send, "data-k": "save.send", onchange: keep("send") });
  const note = h("textarea", { rows: 2, class: d.send ? null : "hidden", "data-k": "save.note", placeholder: "A note for Dovrin (optional)",
    "aria-label": "A note for Dovrin", oninput: keep("note") }, d.note);
  send.addEventListener("change", () => note.classList.toggle("hidden", !send.checked));
  const err = h("div", { class: "st-err hidden" });
  const save = h("button", { type: "button", class: "btn small primary", onclick: () => saveSlot(s, venue.value.trim(), name.value.trim(), send.checked, note.value.trim(), err, save) }, "Save");
  return h("div", { class: "form", id: "saveForm" }, h("b", { text: `Save Custom size ${s.slot} (${s.w} × ${s.h}) to My screens` }), venue, name,
    state.canSuggest ? h("label", { class: "row" }, send, "Also send this size to Dovrin, who may add it to the list everyone gets") : null,
    state.canSuggest ? note : null, err,
    h("div", { class: "row" }, save, h("button", { type: "button", class: "link", onclick: () => { state.slotForm = null; refresh(); } }, "Cancel")));
}
async function saveSlot(slot, venue, name, send, note, err, btn) {
  if (!venue && !name) { err.textContent = "Enter a venue or a screen name."; err.classList.remove("hidden"); return; }
  const s = { league: "My screens", venue, screen: name, w: slot.w, h: slot.h, on: true };
  for (const f of ["fps", "len", "file", "tc"]) if (slot[f]) s[f] = slot[f];
  state.screens.splice(firstSlotIndex(), 0, s);
  state.screens[state.screens.indexOf(slot)] = emptySlot(slot.slot);
  state.slotForm = null;
  state.slotMsg = `Saved ${label(s)} to My screens, ticked.`;
  screensChanged();
  if (!send) return;
  btn.disabled = true;
  try {
    await api("suggest", { screen: { ...s, on: false }, note });
    state.slotMsg += " Sent to Dovrin too.";
  } catch (e) {
    state.slotMsg += " It couldn’t be sent to Dovrin: " + e.message;
  }
  refresh();
}

// ---------------------------------------------------------------------------
// The screen list: loading and saving

let saveTimer = null;
function screensChanged() {
  remember("screens", state.screens);
  clearTimeout(saveTimer);
  saveTimer = setTimeout(async () => {
    try { await api("screens/save", { screens: state.screens }); } catch (e) { showError("Couldn’t save the screen list: " + e.message); }
  }, 400);
  refresh();
}

async function loadScreens() {
  let reply = null;
  try { reply = await api("screens"); } catch (e) { /* fall back to the remembered copy */ }
  const copy = remembered("screens");
  let list;
  if (reply && reply.saved) list = reply.screens;
  else if (Array.isArray(copy)) list = copy;
  else list = (reply && reply.screens) || [];
  state.defaultScreens = ((reply && reply.defaults) || []).filter((s) => !s.slot);
  state.screens = (Array.isArray(list) ? list : []).filter((s) => s && typeof s === "object");
  for (const n of [1, 2, 3]) if (!state.screens.some((s) => s.slot === n)) state.screens.push(emptySlot(n));
  state.tab = defaultTab();
  refresh();
  if (reply && reply.keptAside)
    showError(`Your saved screen list couldn’t be read, so it was kept aside as ${reply.keptAside}.`);
}

$("untickAll").addEventListener("click", () => { for (const s of state.screens) s.on = false; screensChanged(); });
$("editBtn").addEventListener("click", () => { state.editing = !state.editing; state.search = ""; $("search").value = ""; refresh(); });
$("search").addEventListener("input", () => { state.search = $("search").value; refresh(); });
