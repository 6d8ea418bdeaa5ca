// ---------------------------------------------------------------------------
// Preview panel: at most one request runs and at most one waits; a request
// equal to the last one that succeeded is not sent again.

const pv = { key: "", id: "", pages: 0, page: 0, busy: false, again: false, timer: null, items: [], shownAt: null, dragging: false,
  // What the panel shows: the message over the frame (msgOn: shown), the
  // picture (img: loaded and shown), the quick look over it, and the
  // controls that act on a picture (pic: Save and Full size).
  view: { msg: "Choose a video and tick some screens to see the preview.", msgOn: true, img: false, msgOnly: true,
    quick: false, pic: false, note: "", saved: "", at: 0, max: 30 } };

// The preview panel draws only what its view says; the picture's source
// follows the answer and the frame paged to.
const pvPanel = panel(() => ({ ...pv.view, busy: pv.busy, pages: pv.pages, page: pv.page, id: pv.id }), (s) => {
  $("pvMsg").textContent = s.msg;
  $("pvMsg").classList.toggle("hidden", !s.msgOn);
  $("pvImg").classList.toggle("hidden", !s.img);
  $("pvFrame").classList.toggle("msgonly", s.msgOnly);
  $("pvQuick").classList.toggle("hidden", !s.quick);
  $("pvPager").classList.toggle("hidden", !s.pic || s.pages < 2);
  $("pvPageText").textContent = s.pic ? `Frame ${s.page + 1} of ${s.pages}` : $("pvPageText").textContent;
  $("pvSave").classList.toggle("hidden", !s.pic);
  $("pvFull").classList.toggle("hidden", !s.pic);
  // The note is redrawn only when it changes: the saved picture's "Show in"
  // link says what it did next to it.
  const note = JSON.stringify([s.note, s.saved]);
  if (note !== pvDrawn.note) {
    if (s.saved) $("pvNote").replaceChildren(`Saved ${baseName(s.saved)} next to the video. `, revealLink(s.saved));
    else $("pvNote").textContent = s.note;
    pvDrawn.note = note;
  }
  $("pvAt").max = String(s.max);
  $("pvTime").textContent = `${one(s.at)} s`;
  const b = $("pvBadge");
  b.textContent = s.quick ? "Quick look: the full preview follows when the slider rests" : "Updating…";
  b.classList.toggle("hidden", !s.busy && !s.quick);
  // The picture is asked for once per answer and frame: setting it again
  // would load it again (and end a quick look under way).
  const src = s.pic ? imgUrl("preview/image", { id: s.id, page: String(s.page) }) : "";
  if (src && src !== pvDrawn.src) $("pvImg").src = src;
  pvDrawn.src = src;
});
const pvDrawn = { src: "", note: JSON.stringify(["", ""]) };
// Sets what the preview shows and draws it.
function pvShow(change) {
  Object.assign(pv.view, change);
  redraw(pvPanel);
}

function schedulePreview(ms) {
  clearTimeout(pv.timer);
  pv.timer = setTimeout(requestPreview, ms);
}
function pvClear(text) {
  pv.key = "";
  pv.pages = 0;
  quickHide({ msg: text, msgOn: true, img: false, msgOnly: true, pic: false, note: "", saved: "" });
}
async function requestPreview() {
  pv.timer = null;
  if (!state.src) return pvClear("Choose a video and tick some screens to see the preview.");
  if (!jobScreens().length) return pvClear("Tick some screens to see the preview.");
  const b = jobBody();
  const body = { path: b.path, screens: b.screens, options: b.options, at: +$("pvAt").value };
  const key = JSON.stringify(body);
  if (key === pv.key) return;
  if (pv.busy) { pv.again = true; return; }
  pv.busy = true;
  redraw(pvPanel);
  try {
    const r = await api("preview", body);
    pv.key = key;
    pv.shownAt = body.at;
    pv.id = r.id;
    pv.pages = r.pages || 0;
    pv.items = r.items || [];
    if (pv.page >= pv.pages) pv.page = 0;
    const end = Math.max(0.1, Math.round((r.duration > 0 ? r.duration : 30) * 10) / 10);
    let note = "Long ribbons are cut into 1920 px rows, with a small whole-ribbon strip above them.";
    if (pv.pages >= 2) note += ` The ribbons need ${pv.pages} frames, so use the arrows to see each one.`;
    if (pv.items.some((it) => it.scale < 1)) note += " A ribbon too tall to fit at full size is shown smaller.";
    // The slider's end moves to the video's length, and may move the slider.
    $("pvAt").max = String(end);
    pvShow({ max: end, at: +$("pvAt").value, note, saved: "", pic: true });
  } catch (e) {
    pv.key = "";
    // The picture they would page through or save is no longer shown.
    quickHide({ msg: `Couldn’t make the preview: ${e.message}`, msgOn: true, img: false, msgOnly: true, pic: false });
  } finally {
    pv.busy = false;
    redraw(pvPanel);
    if (pv.again) { pv.again = false; requestPreview(); }
  }
}

// While the time slider moves, a quick look: one small frame of the video at
// that moment, repeated at each ribbon's height into the places the full
// preview puts that ribbon, over the last full picture. It gives way to the
// full preview of the moment the slider rests on.
const quick = { want: null, loading: false, img: new Image() };
function quickAsk(at) {
  quick.want = at;
  quickNext();
}
function quickNext() {
  const src = state.src;
  if (!src || !pv.items.length || quick.loading || quick.want === null) return;
  const at = quick.want;
  quick.want = null;
  quick.loading = true;
  // The moment within the source, as the full preview takes it.
  const t = src.still || !(src.duration > 0.1) ? 0 : Math.min(at % src.duration, Math.max(src.duration - 0.1, 0));
  const done = (ok) => {
    quick.loading = false;
    if (ok && pv.dragging) quickDraw(at);
    quickNext();
  };
  quick.img.onload = () => done(true);
  quick.img.onerror = () => done(false);
  quick.img.src = imgUrl("thumb", { path: src.path, at: t.toFixed(2) });
}
function quickDraw(at) {
  const c = $("pvQuick"), g = c.getContext("2d"), img = quick.img, base = $("pvImg");
  if (!img.naturalWidth || !img.naturalHeight) return;
  if (base.complete && base.naturalWidth && !base.classList.contains("hidden")) g.drawImage(base, 0, 0, 1920, 1080);
  else { g.fillStyle = "#0e0f12"; g.fillRect(0, 0, 1920, 1080); }
  for (const it of pv.items) {
    if (it.page !== pv.page || !it.scaled || !it.rows) continue;
    const { w, h } = it.scaled;
    // The ribbon whole: copies of the frame at its height, side by side.
    const ribbon = document.createElement("canvas");
    ribbon.width = w;
    ribbon.height = h;
    const n = Math.max(1, Math.round(w / Math.max(1, img.naturalWidth * h / img.naturalHeight)));
    for (let k = 0; k < n; k++) ribbon.getContext("2d").drawImage(img, k * w / n, 0, w / n, h);
    if (it.strip) g.drawImage(ribbon, 0, 0, w, h, it.strip.x, it.strip.y, it.strip.w, it.strip.h);
    for (const r of it.rows) g.drawImage(ribbon, r.srcX, 0, r.w, r.h, r.x, r.y, r.w, r.h);
  }
  // The picture's own header names the moment it shows: this one names its own.
  g.fillStyle = "#0e0f12";
  g.fillRect(0, 0, 1920, 36);
  g.fillStyle = "#969ca8";
  g.font = "17px sans-serif";
  g.textAlign = "right";
  g.fillText(`Quick look at ${one(at)} s, the full preview follows`, 1904, 27);
  g.textAlign = "left";
  c.dataset.at = one(at);
  pvShow({ quick: true, msgOn: false, msgOnly: false });
}
// Ends the quick look, with any other change to what the preview shows.
function quickHide(change) {
  pv.dragging = false;
  quick.want = null;
  pvShow({ ...change, quick: false });
}
$("pvImg").addEventListener("load", () => {
  // The full picture of the moment the slider rests on replaces the quick look.
  const change = { msgOn: false, img: true, msgOnly: false };
  if (pv.shownAt === +$("pvAt").value) quickHide(change);
  else pvShow(change);
});
$("pvImg").addEventListener("error", () => { quickHide(); });
$("pvImg").addEventListener("click", () => window.open($("pvImg").src, "_blank", "noopener"));
$("pvAt").addEventListener("input", () => {
  pvShow({ at: +$("pvAt").value });
  pv.dragging = true;
  quickAsk(+$("pvAt").value);
  schedulePreview(250);
});
$("pvPrev").addEventListener("click", () => { pv.page = (pv.page - 1 + pv.pages) % pv.pages; quickHide(); });
$("pvNext").addEventListener("click", () => { pv.page = (pv.page + 1) % pv.pages; quickHide(); });
$("pvFull").addEventListener("click", () => window.open($("pvImg").src, "_blank", "noopener"));
$("pvSave").addEventListener("click", () => busy($("pvSave"), "Saving…", async () => {
  const r = await api("preview/save", { id: pv.id, page: pv.page });
  pvShow({ saved: r.path });
}));
