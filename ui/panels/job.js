// ---------------------------------------------------------------------------
// Job and files: the summary and Create, then progress and the files made.

// The summary beside Create: what the next job makes, and whether it can start.
panel(() => {
  const r = outcome();
  return {
    list: jobScreens().map((s) => [s.venue, s.screen, s.w, s.h]), checks: specChecks(), reply: r && r.reply, error: r && r.error,
    previewVideo: state.settings.previewVideo, running: state.running, starting: !!state.starting, src: !!state.src, lp: lenProblem(),
  };
}, renderSummary);
function renderSummary() {
  const list = jobScreens(), pv = state.settings.previewVideo, r = outcome();
  const outs = r && r.reply ? r.reply.outputs : null;
  const files = outs ? outs.reduce((n, o) => n + o.fileSets, 0) : 0;
  let main, sub = "";
  if (state.running) main = "Making your videos…";
  else if (!state.src) main = "Choose a video to start";
  else if (!list.length) main = "Tick the screens you need";
  else if (lenProblem()) main = "⚠ " + lenProblem();
  else if (r && r.error) main = "⚠ Can’t make these files: " + r.error;
  else {
    main = plural(list.length, "screen") + (outs ? ` · ${plural(files, "file")}` : " · working out the files…");
    const uniq = (xs) => [...new Set(xs.filter(Boolean))];
    let names = uniq(list.map((s) => s.venue));
    if (!names.length) names = uniq(list.map((s) => s.screen));
    if (!names.length) names = uniq(list.map((s) => `${s.w} × ${s.h}`));
    sub = names.slice(0, 4).join(", ") + (names.length > 4 ? ` and ${names.length - 4} more` : "");
    const warns = specChecks().filter((c) => c.level === "warn").length;
    const failing = outs ? outs.filter((o) => o.error).length : 0;
    const alerts = [failing ? `${plural(failing, "file")} would fail (see Ticked)` : "", warns ? `${plural(warns, "spec warning")} (see Video above)` : ""].filter(Boolean);
    if (alerts.length) main = `⚠ ${alerts.join(" · ")} · ` + main;
    const rep = replacesText();
    if (rep) sub += " · " + rep;
  }
  $("sumMain").textContent = main;
  $("sumSub").textContent = sub;
  $("summary").querySelector("b").classList.toggle("w", main.startsWith("⚠"));
  $("mainBtn").textContent = outs ? `Create ${plural(files, "video")}${pv ? " + preview" : ""}` : "Create videos";
  $("mainBtn").disabled = !state.src || !list.length || state.running || state.starting || !outs || !!lenProblem();
  $("summary").classList.toggle("hidden", state.running);
  $("progress").classList.toggle("hidden", !state.running);
  $("cancelBtn").classList.toggle("hidden", !state.running);
  $("mainBtn").classList.toggle("hidden", state.running);
}

// ---------------------------------------------------------------------------
// Job: start, cancel, polling, progress and the files it makes

$("mainBtn").addEventListener("click", async () => {
  showError("");
  const rep = replacesText();
  if (rep && !confirm(`${rep}. Replace ${rep.startsWith("Replaces a file") ? "it" : "them"}?`)) return;
  state.starting = true;
  refresh();
  try {
    await api("start", jobBody());
    $("filesCard").classList.remove("hidden");
    // Scrolled once the first reply has filled the panel (an empty panel at
    // the foot of the page can't reach the top), and at once: a smooth
    // scroll keeps the end it had when it began, so a preview that grows
    // above meanwhile would leave the panel short of the top.
    await startPolling();
    $("filesCard").scrollIntoView({ block: "start" });
  } catch (e) {
    state.startError = e.message;
    showError(e.message);
  } finally {
    state.starting = false;
    refresh();
  }
});
$("cancelBtn").addEventListener("click", async () => {
  try { await api("cancel"); } catch (e) { showError(e.message); }
});

function startPolling() {
  if (state.polling) return;
  state.running = true;
  let inFlight = false;
  const tick = async () => {
    if (inFlight) return;
    inFlight = true;
    try {
      const st = await api("status");
      showJob(st);
      if (!st.running) stopPolling();
    } catch (e) {
      showError(e.message);
    } finally { inFlight = false; }
  };
  state.polling = setInterval(tick, 700);
  const first = tick();
  refresh();
  return first;
}
function stopPolling() {
  clearInterval(state.polling);
  state.polling = null;
  state.running = false;
  refresh();
}

// Overall progress of a status reply; now is the page's clock in ms.
function jobProgress(st, now) {
  const outs = st.outputs || [];
  let total = 0, done = 0;
  for (const o of outs) {
    const w = o.weight > 0 ? o.weight : 1;
    total += w;
    done += w * (o.status === "done" || o.status === "error" ? 1 : o.progress || 0);
  }
  const share = total > 0 ? Math.min(1, done / total) : 0;
  const cur = outs.find((o) => o.status === "running" || o.status === "analysing");
  const title = cur ? `Making file ${outs.indexOf(cur) + 1} of ${outs.length}: ${outputName(cur)}` : "Starting…";
  const step = cur ? (cur.stage || "Working") + (cur.status === "running" ? ` · ${Math.floor((cur.progress || 0) * 100)}% of this file` : "") : "";
  const elapsed = ((st.now || now) - (st.started || now)) / 1000;
  let left = "";
  // The program measures the job's own speed; until it has, the share done so far stands in.
  const sec = st.left >= 0 ? st.left : share > 0.03 && elapsed > 3 ? (elapsed * (1 - share)) / share : -1;
  if (sec >= 0) {
    left = sec > 90 ? `about ${Math.round(sec / 60)} min left` : `about ${Math.max(5, Math.round(sec / 5) * 5)} s left`;
  }
  const time = fmtDuration(elapsed) + " so far" + (left ? " · " + left : "");
  return { share, pct: Math.floor(share * 100) + "%", width: (Math.round(share * 1000) / 10) + "%", title, step, time, left };
}
function fmtDuration(sec) {
  const s = Math.round(sec);
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, "0")} s`;
}
const outputName = (o) => (o.screens && o.screens.length ? o.screens.join(", ") : `${o.size.w} × ${o.size.h}`);

// One made file's delivery check: a quiet line when it passed, the
// differences in the error colour when not; either can be checked again.
function checkLine(c, named) {
  const again = h("button", { type: "button", class: "link" }, "Check again");
  again.addEventListener("click", () => busy(again, "Checking…", async () => {
    const r = await api("check", { path: c.path });
    for (const o of (state.lastJob && state.lastJob.outputs) || [])
      o.checks = (o.checks || []).map((x) => (x.path === r.path ? r : x));
    if (state.lastJob) showJob(state.lastJob);
  }));
  const name = named ? baseName(c.path) + ": " : "";
  if (c.passed) return h("div", { class: "chk" }, name + c.summary, again);
  return h("div", { class: "chk bad" }, (named ? baseName(c.path) + " failed" : "Failed") + " the check:", again,
    h("ul", {}, ...(c.differences || []).map((d) => h("li", { text: d }))));
}

// One output of the job: its name, size, files, progress and checks.
function outputRow(o) {
  const files = (o.files && o.files.length ? o.files : [o.path]).map(baseName).join("  +  ");
  let status;
  const checkFailed = (o.checks || []).some((c) => !c.passed);
  if (o.status === "done" && checkFailed) status = h("span", { class: "st-err" }, "Failed the check ", revealLink(o.path));
  else if (o.status === "done") status = h("span", { class: "st-done" }, "Done ", revealLink(o.path));
  else if (o.status === "error" && o.error === "cancelled") status = h("span", { class: "st-cancel", text: "Cancelled" });
  else if (o.status === "error") status = h("span", { class: "st-err", text: "Failed" });
  else if (o.status === "analysing") status = h("span", { text: "Analysing the design…" });
  else if (o.status === "running") status = h("span", { text: `${o.stage || "Working"} · ${Math.floor((o.progress || 0) * 100)}%` });
  else status = h("span", { class: "muted", text: "Waiting" });
  const bar = h("div");
  bar.style.width = (o.status === "done" ? 100 : Math.round((o.progress || 0) * 1000) / 10) + "%";
  return h("div", { class: "outb" },
    h("div", { class: "o1" }, h("b", { text: outputName(o) }), status),
    h("div", { class: "muted", text: `${o.size.w} × ${o.size.h}` + (o.spec ? " · " + o.spec : "") }),
    h("div", { class: "fn", text: files }),
    h("div", { class: "track" }, bar),
    o.note ? h("div", { class: "note", text: o.note }) : null,
    o.error && o.error !== "cancelled" ? h("div", { class: "oerr", text: o.error }) : null,
    ...(o.checks || []).map((c) => checkLine(c, (o.checks || []).length > 1)));
}

let jobDrawn = "";
function showJob(st) {
  state.lastJob = st;
  const outs = st.outputs || [];
  $("filesCard").classList.remove("hidden");
  const done = outs.filter((o) => o.status === "done").length;
  const cancelled = outs.some((o) => o.status === "error" && o.error === "cancelled");
  const failed = outs.some((o) => o.status === "error" && o.error !== "cancelled");
  const took = st.started && st.finished ? fmtDuration((st.finished - st.started) / 1000) : "";
  $("filesHint").textContent = st.running ? `${done} of ${outs.length} done`
    : cancelled ? (done ? `${done} of ${outs.length} made, then cancelled` : "Cancelled") + (took ? ` after ${took}` : "") + (failed ? ", some failed" : "")
    : `${done} of ${outs.length} made` + (took ? ` in ${took}` : "") + (failed ? ", some failed" : "");
  // Which video these files are from, and when, so a reload or another
  // video loaded since never leaves them unexplained.
  if (st.source) {
    const other = !st.running && state.src && state.src.path !== st.source;
    const at = st.started ? " · started " + madeWhen(st.started) : "";
    $("filesFrom").textContent = (other ? "Earlier job, from " : "From ") + baseName(st.source) + at;
  } else $("filesFrom").textContent = "";
  // Polls come every 0.7 s: the list is rebuilt only when its files changed.
  const key = JSON.stringify([outs, state.fileManager]);
  if (key !== jobDrawn) {
    jobDrawn = key;
    $("outputs").replaceChildren(...outs.map(outputRow));
  }
  const p = jobProgress(st, Date.now());
  if (st.running) {
    $("progTitle").replaceChildren(p.title, h("span", { class: "pct", text: "  " + p.pct }));
    $("progBar").style.width = p.width;
    $("progLine").textContent = p.step;
    $("progTime").textContent = p.time;
    document.title = `${p.pct} · Glimmerband`;
  } else document.title = "Glimmerband";
}
