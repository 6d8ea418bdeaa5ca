// ---------------------------------------------------------------------------
// Feed: venue-list note, new screen lists, the update chip and restarting.

// updatedSeen: the version whose "Updated to" chip was clicked away; later
// polls would otherwise bring it straight back.
const feed = { seenRev: null, restarting: false, updatedSeen: "", f: null };
async function pollFeed() {
  if (feed.restarting) return;
  let f;
  try { f = await api("feed"); } catch { return; }
  if (feed.seenRev != null && f.screensRev !== feed.seenRev && !state.editing) loadScreens();
  feed.seenRev = f.screensRev;
  feed.f = f;
  redraw(feedPanel);
}
// The venue-list note (until it is seen) and the update chip, from the last
// answer of the feed.
const feedPanel = panel(() => {
  const f = feed.f;
  if (!f) return null;
  const at = f.venueNoteAt || 0;
  return { note: !!f.venueNote && at > remembered("venueNoteSeen") ? f.venueNote : "", at, updatedSeen: feed.updatedSeen,
    chip: [f.version, f.updated, f.update, f.updateError, f.updateReady, f.updatePct] };
}, (s) => {
  if (!s) return;
  $("venueNote").classList.toggle("hidden", !s.note);
  if (s.note) { $("venueNoteText").textContent = s.note; $("venueNoteOk").onclick = () => { remember("venueNoteSeen", s.at); redraw(feedPanel); }; }
  showChip(feed.f);
});
function showChip(f) {
  const chip = $("updChip"), u = f.update;
  chip.classList.remove("warn", "click");
  chip.onclick = null;
  chip.removeAttribute("title");
  chip.classList.remove("hidden");
  chip.disabled = false;
  if (f.updated && !u) {
    chip.textContent = `Updated to ${f.version}`;
    chip.title = `Updated from ${f.updated}`;
    chip.classList.add("click");
    chip.classList.toggle("hidden", feed.updatedSeen === f.version);
    chip.onclick = () => { feed.updatedSeen = f.version; redraw(feedPanel); };
  } else if (u && f.updateError) {
    chip.textContent = `Update ${u.v} can’t install here`;
    chip.classList.add("warn", "click");
    chip.title = f.updateError;
    chip.onclick = () => showError(`Update ${u.v}: ${f.updateError}`);
  } else if (u && f.updateReady) {
    chip.textContent = `Update ${u.v} ready · Restart`;
    chip.title = (u.n ? "What’s new:\n" + u.n + "\n\n" : "") + "Click to install it now. Otherwise it installs the next time Glimmerband starts.";
    chip.classList.add("click");
    chip.onclick = () => installUpdate(u.v);
  } else if (u) {
    chip.textContent = `Downloading update ${u.v}… ${Math.round((f.updatePct || 0) * 100)}%`;
  } else {
    chip.classList.add("hidden");
  }
}
async function installUpdate(v) {
  if (state.polling) { showError("Wait until the videos are finished, then click the update button again."); return; }
  try { await api("update/install"); } catch (e) { showError(e.message); return; }
  feed.restarting = true;
  const layer = h("div", { class: "layer", id: "restartLayer", role: "status", text: `Installing Glimmerband ${v} and restarting…` });
  document.body.append(layer);
  const deadline = Date.now() + 60000;
  const attempt = async () => {
    if (Date.now() > deadline) {
      layer.textContent = "Glimmerband didn’t come back. Open it again from your Applications or Start menu.";
      return;
    }
    try {
      const f = await api("feed");
      if (f.version === v) { location.reload(); return; }
    } catch { /* not back yet */ }
    if (Date.now() > deadline) layer.textContent = "Glimmerband didn’t come back. Open it again from your Applications or Start menu.";
    else setTimeout(attempt, 700);
  };
  setTimeout(attempt, 1200);
}
setTimeout(() => { pollFeed(); setInterval(pollFeed, 15000); }, 1500);
