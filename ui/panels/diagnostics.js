// ---------------------------------------------------------------------------
// Diagnostics: the activity log as a terminal, fetched only while open.

const diag = { last: 0, open: remembered("diagOpen"), lines: [], timer: null, busy: false };
const KEEP_LINES = 3000, SHOW_LINES = 1500;
function logTime(ms) { const d = new Date(ms); return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`; }
const logText = (l) => `${logTime(l.t)}  ${l.k === "cmd" ? "$ " : ""}${l.s}`;

async function fetchLog() {
  if (diag.busy) return;
  diag.busy = true;
  try {
    const r = await api("log", { since: diag.last });
    const got = r.lines || [];
    if (got.length) addLogLines(got);
    if (r.last != null) diag.last = r.last;
  } catch { /* the log is best effort */ } finally { diag.busy = false; }
}
function addLogLines(got) {
  const term = $("term"), box = $("termLines");
  const atBottom = term.scrollHeight - term.scrollTop - term.clientHeight <= 40;
  diag.lines.push(...got);
  if (diag.lines.length > KEEP_LINES) diag.lines.splice(0, diag.lines.length - KEEP_LINES);
  const frag = document.createDocumentFragment();
  for (const l of got.slice(-SHOW_LINES)) {
    frag.append(h("div", { class: "k-" + l.k }, h("span", { class: "tm", text: logTime(l.t) + "  " }), (l.k === "cmd" ? "$ " : "") + l.s));
  }
  box.append(frag);
  while (box.childElementCount > SHOW_LINES) box.firstElementChild.remove();
  if (atBottom) term.scrollTop = term.scrollHeight;
}
// The log's lines are added as they are fetched; the panel draws whether
// it is open.
const diagPanel = panel(() => ({ open: diag.open }), ({ open }) => {
  $("term").classList.toggle("hidden", !open);
  $("diagToggle").textContent = open ? "Hide" : "Show";
  $("diagToggle").setAttribute("aria-expanded", String(open));
});
function setDiagOpen(open) {
  diag.open = open;
  remember("diagOpen", open);
  redraw(diagPanel);
  clearInterval(diag.timer);
  diag.timer = null;
  if (open) { fetchLog(); diag.timer = setInterval(fetchLog, 1000); }
}
$("diagToggle").addEventListener("click", () => setDiagOpen(!diag.open));
$("clearLog").addEventListener("click", () => { diag.lines = []; $("termLines").replaceChildren(); });
$("copyLog").addEventListener("click", async () => {
  const text = diag.lines.map(logText).join("\n");
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) await navigator.clipboard.writeText(text);
    else throw new Error("no clipboard");
  } catch {
    // Older or locked-down browsers: copy through a hidden text box.
    const ta = h("textarea", { class: "hidden-copy" });
    ta.value = text;
    document.body.append(ta);
    ta.select();
    const ok = document.execCommand && document.execCommand("copy");
    ta.remove();
    if (!ok) { showError("Couldn’t copy the log."); return; }
  }
  $("copyLog").textContent = "Copied";
  setTimeout(() => { $("copyLog").textContent = "Copy log"; }, 1500);
});
