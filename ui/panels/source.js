// ---------------------------------------------------------------------------
// Video: choosing and loading the source, its card and the delivery check.

function thumbUrl() {
  const src = state.src;
  return imgUrl("thumb", { path: src.path, at: src.still ? "0.00" : (src.duration * 0.75).toFixed(2) });
}

// The video card: what was loaded and whether it scrolls.
panel(() => ({ src: !!state.src, scroll: state.src && state.src.scroll, content: contentType() }), renderVideo);
function renderVideo({ src, scroll: sc, content }) {
  $("srcBox").classList.toggle("hidden", !src);
  $("contentAuto").textContent = sc ? "Auto: " + (sc.scrolling ? "scrolling" : "not scrolling") : "Auto";
  let note = "";
  if (sc) note = "This video " + scrollText(sc) + ". ";
  note += content === "scrolling"
    ? "Venues with separate scrolling files (like Optus Stadium) get those, made to join seamlessly at the edges."
    : "Venues with separate non-scrolling files (like Optus Stadium’s two parapet tiles) get those.";
  $("contentNote").textContent = note;
}
function scrollText(sc) {
  if (sc.scrolling) {
    const head = `scrolls ${sc.direction || ""} at about ${Math.round(sc.speed || 0)} px/s`;
    return sc.seamless ? head + " and its edges join seamlessly"
      : head + ", but its left and right edges don’t line up, so a join may show";
  }
  if ((sc.share || 0) >= 0.15) return `mostly doesn’t scroll (it moves sideways about ${Math.round(sc.share * 100)}% of the time)`;
  return "doesn’t scroll";
}

function clearSource() {
  state.src = null;
  $("srcName").textContent = "";
  $("pills").replaceChildren();
  $("thumb").removeAttribute("src");
}
function setSource(r) {
  const info = r.info || {};
  state.src = { ...info, scroll: r.scroll || {} };
  state.detectedBg = (r.background || "#000000").toLowerCase();
  // A new video starts from the detected content type and colour.
  state.settings.content = "auto";
  setBackground(state.detectedBg);
  $("pathBox").value = info.path || "";
  showError("");
  $("srcName").textContent = info.name || info.path || "";
  // A still picture has no rate or length of its own: it lasts as long as
  // each file needs.
  const pills = [`${info.width} × ${info.height}`,
    ...(info.still ? ["still picture"] : [num(info.fps || 0) + " fps", (info.duration || 0).toFixed(2) + " s"]),
    info.hasAudio ? "with sound" : "no sound"];
  $("pills").replaceChildren(...pills.map((p) => h("span", { class: "pill", text: p })));
  if (state.src.scroll.scrolling) $("pills").append(h("span", { class: "pill hi", text: "Scrolls" }));
  const wide = info.width > 6 * info.height;
  $("thumb").classList.toggle("wide", wide);
  $("srcBox").classList.toggle("widesrc", wide);
  $("thumb").src = thumbUrl();
}

// The delivery check under the video, once the program has answered.
panel(() => {
  const r = outcome();
  return { shown: !!(state.src && jobScreens().length && r && r.reply), checks: specChecks() };
}, renderSpecCheck);
function renderSpecCheck({ shown, checks }) {
  const box = $("specCheck");
  if (!shown) { box.classList.add("hidden"); return; }
  const warns = checks.filter((c) => c.level === "warn").length, notes = checks.length - warns;
  box.classList.remove("hidden");
  box.classList.toggle("ok", !warns);
  box.classList.toggle("bad", !!warns);
  const also = notes ? ` (and ${plural(notes, "note")})` : "";
  $("specHead").textContent = warns
    ? `⚠ ${plural(warns, "thing")} in this video ${warns === 1 ? "doesn’t" : "don’t"} match the ticked screens’ specs${also}`
    : `✓ This video suits the specs of every ticked screen (frame rate, height and length)${also}`;
  $("specList").replaceChildren(...checks.map((c) =>
    h("li", { class: c.level }, c.text, h("span", { class: "who", text: whoList(c.screens) }))));
}

// Loading a source: the page asks how far it has got while it waits, and a
// newer load (which stops the older one in the app) wins over an older
// reply, so the buttons stay usable while a large video loads.
let loadSeq = 0;
async function loadSource(fetch) {
  const seq = ++loadSeq, mine = () => seq === loadSeq;
  const show = (f) => {
    if (!mine()) return;
    $("loading").classList.remove("hidden");
    $("loadingText").textContent = f > 0 ? `Loading… ${Math.floor(f * 100)}%` : "Loading…";
    $("loadingBar").style.width = Math.round(f * 100) + "%";
  };
  const timer = setInterval(() => api("probe/progress").then((p) => { if (p.loading) show(p.progress); }, () => {}), 500);
  try {
    const r = await fetch();
    if (mine() && r && !r.cancelled) setSource(r);
  } catch (e) {
    if (mine()) {
      // A video that didn't load replaces the one shown before: what is on
      // the page then never belongs to another file than the box names.
      if (!/^The file dialog/.test(e.message)) clearSource();
      showError(e.message);
    }
  } finally {
    clearInterval(timer);
    if (mine()) { $("loading").classList.add("hidden"); $("loadingBar").style.width = "0"; refresh(); }
  }
}
$("pickBtn").addEventListener("click", () => busy($("pickBtn"), "Waiting for a file…", () => loadSource(() => api("pick"))));
$("loadBtn").addEventListener("click", () => loadSource(() => api("probe", { path: $("pathBox").value })));
$("pathBox").addEventListener("keydown", (ev) => { if (ev.key === "Enter") { ev.preventDefault(); $("loadBtn").click(); } });
// The page takes no dropped files: a file let fall on it would otherwise
// replace the page (and everything not yet saved) with the file itself.
for (const ev of ["dragover", "drop"]) window.addEventListener(ev, (e) => e.preventDefault());
window.addEventListener("drop", (e) => {
  if (e.dataTransfer && e.dataTransfer.types.includes("Files"))
    showError("A browser can’t hand a dropped file to Glimmerband: click Choose video…, or paste the video’s full path into the box.");
});
$("thumb").addEventListener("error", () => $("thumb").classList.add("hidden"));
$("thumb").addEventListener("load", () => $("thumb").classList.remove("hidden"));
