// ---------------------------------------------------------------------------
// Quit and keep-alive

async function quit() {
  if (state.running && !confirm("Videos are still being made. Quit anyway?")) return;
  try { await api("quit"); } catch { /* the program may already be gone */ }
  // Other tabs of this page hear of it and show the same card.
  remember("quitAt", Date.now());
  showQuit();
}
window.addEventListener("storage", (e) => { if (e.key === KEY + "quitAt" && e.newValue) showQuit(); });
function showQuit() {
  state.quit = true;
  clearInterval(state.polling);
  clearInterval(diag.timer);
  document.body.replaceChildren(h("main", {}, h("section", { class: "card" },
    h("h2", { text: "Glimmerband has quit." }), h("p", { text: "You can close this tab. Open the app again to make more videos." }))));
}
setInterval(() => { if (!state.polling) api("status").catch(() => {}); }, 20000);

// ---------------------------------------------------------------------------
// Start-up

$("quitBtn").addEventListener("click", quit);

async function startUp() {
  applySettings();
  setDiagOpen(diag.open);
  renderNotes(opts());
  let reach = true;
  try {
    const info = await api("info");
    $("verLine").textContent = "v" + info.version + " · " + (info.copyright || "");
    state.fileManager = info.fileManager || "folder";
    state.canSuggest = !!info.canSuggest;
  } catch { reach = false; }
  try {
    const st = await api("status");
    if (st.running) startPolling();
    else if (st.outputs && st.outputs.length) showJob(st);
  } catch { reach = false; }
  if (!reach) showError("Can’t reach the app. Open Glimmerband again.");
  await loadScreens();
}
startUp();
