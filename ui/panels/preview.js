// ---------------------------------------------------------------------------
// Preview panel: at most one request runs and at most one waits; a request
// equal to the last one that succeeded is not sent again.

const pv = { key: "", id: "", pages: 0, page: 0, busy: false, again: false, timer: null, items: [], shownAt: null, dragging: false };

function schedulePreview(ms) {
  clearTimeout(pv.timer);
  pv.timer = setTimeout(requestPreview, ms);
}
function pvMessage(text) {
  $("pvMsg").textContent = text;
  $("pvMsg").classList.remove("hidden");
}
function pvClear(text) {
  pvMessage(text);
  pv.key = "";
  pv.pages = 0;
  $("pvImg").classList.add("hidden");
  $("pvFrame").classList.add("msgonly");
  $("pvBadge").classList.add("hidden");
  $("pvPager").classList.add("hidden");
  $("pvSave").classList.add("hidden");
  $("pvFull").classList.add("hidden");
  $("pvNote").textContent = "";
  quickHide();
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
  pvBadge();
  try {
    const r = await api("preview", body);
    pv.key = key;
    pv.shownAt = body.at;
    pv.id = r.id;
    pv.pages = r.pages || 0;
    pv.items = r.items || [];
    if (pv.page >= pv.pages) pv.page = 0;
    const end = Math.max(0.1, Math.round((r.duration > 0 ? r.duration : 30) * 10) / 10);
    $("pvAt").max = String(end);
    pvTime();
    let note = "Long ribbons are cut into 1920 px rows, with a small whole-ribbon strip above them.";
    if (pv.pages >= 2) note += ` The ribbons need ${pv.pages} frames, so use the arrows to see each one.`;
    if (pv.items.some((it) => it.scale < 1)) note += " A ribbon too tall to fit at full size is shown smaller.";
    $("pvNote").textContent = note;
    showPreviewPage();
  } catch (e) {
    pv.key = "";
    pvMessage(`Couldn’t make the preview: ${e.message}`);
    $("pvImg").classList.add("hidden");
    $("pvFrame").classList.add("msgonly");
    // The picture they would page through or save is no longer shown.
    $("pvPager").classList.add("hidden");
    $("pvSave").classList.add("hidden");
    $("pvFull").classList.add("hidden");
    quickHide();
  } finally {
    pv.busy = false;
    pvBadge();
    if (pv.again) { pv.again = false; requestPreview(); }
  }
}
function showPreviewPage() {
  $("pvPager").classList.toggle("hidden", pv.pages < 2);
  $("pvPageText").textContent = `Frame ${pv.page + 1} of ${pv.pages}`;
  $("pvSave").classList.remove("hidden");
  $("pvFull").classList.remove("hidden");
  $("pvImg").src = imgUrl("preview/image", { id: pv.id, page: String(pv.page) });
}
// What the picture shows, said beside the controls (never over a caption).
function pvBadge() {
  const b = $("pvBadge");
  const quickShown = !$("pvQuick").classList.contains("hidden");
  b.textContent = quickShown ? "Quick look: the full preview follows when the slider rests" : "Updating…";
  b.classList.toggle("hidden", !pv.busy && !quickShown);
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
  c.classList.remove("hidden");
  $("pvMsg").classList.add("hidden");
  $("pvFrame").classList.remove("msgonly");
  pvBadge();
}
function quickHide() {
  pv.dragging = false;
  quick.want = null;
  $("pvQuick").classList.add("hidden");
  pvBadge();
}
function pvTime() { $("pvTime").textContent = `${one(+$("pvAt").value)} s`; }
$("pvImg").addEventListener("load", () => {
  $("pvMsg").classList.add("hidden");
  $("pvImg").classList.remove("hidden");
  $("pvFrame").classList.remove("msgonly");
  // The full picture of the moment the slider rests on replaces the quick look.
  if (pv.shownAt === +$("pvAt").value) quickHide();
  pvBadge();
});
$("pvImg").addEventListener("error", () => { quickHide(); });
$("pvImg").addEventListener("click", () => window.open($("pvImg").src, "_blank", "noopener"));
$("pvAt").addEventListener("input", () => {
  pvTime();
  pv.dragging = true;
  quickAsk(+$("pvAt").value);
  schedulePreview(250);
});
$("pvPrev").addEventListener("click", () => { quickHide(); pv.page = (pv.page - 1 + pv.pages) % pv.pages; showPreviewPage(); });
$("pvNext").addEventListener("click", () => { quickHide(); pv.page = (pv.page + 1) % pv.pages; showPreviewPage(); });
$("pvFull").addEventListener("click", () => window.open($("pvImg").src, "_blank", "noopener"));
$("pvSave").addEventListener("click", () => busy($("pvSave"), "Saving…", async () => {
  const r = await api("preview/save", { id: pv.id, page: pv.page });
  $("pvNote").replaceChildren(`Saved ${baseName(r.path)} next to the video. `, revealLink(r.path));
}));
