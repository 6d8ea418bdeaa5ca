// ---------------------------------------------------------------------------
// Settings

// The settings are page state (state.settings), written by the controls'
// handlers; everything else reads them from there. The controls are drawn
// from it where the page sets a value itself (restored settings, the
// detected colour, a bit rate brought into range).
const RADIOS = ["fps", "format", "lenChoice", "fit", "fileNames", "tc"];
const radio = (name) => state.settings[name];

function drawSettings() {
  const set = state.settings;
  for (const name of [...RADIOS, "content"]) {
    const el = document.querySelector(`input[name="${name}"][value="${CSS.escape(String(set[name]))}"]`);
    if (el) el.checked = true;
  }
  for (const id of ["lenCustom", "bitrate", "tcStart", "bg"]) if ($(id).value !== String(set[id])) $(id).value = set[id];
  $("stripped").checked = set.stripped;
  $("previewVideo").checked = set.previewVideo;
}
function applySettings() {
  const set = state.settings;
  for (const name of RADIOS) {
    const v = remembered(name);
    set[name] = document.querySelector(`input[name="${name}"][value="${CSS.escape(String(v))}"]`) ? String(v) : DEFAULTS[name];
  }
  const lc = remembered("lenCustom");
  set.lenCustom = String(typeof lc === "number" && lc > 0 ? lc : DEFAULTS.lenCustom);
  const br = remembered("bitrate");
  set.bitrate = String(br >= 1 && br <= 80 ? br : DEFAULTS.bitrate);
  set.tcStart = String(remembered("tcStart"));
  set.stripped = remembered("stripped");
  set.previewVideo = remembered("previewVideo");
  drawSettings();
}
// The background colour: as detected from a new video, or the user's own.
function setBackground(colour) {
  state.settings.bg = colour;
  drawSettings();
}

// The custom length as typed, in seconds; null unless it is a number above 0.
function customLen() { const t = state.settings.lenCustom, v = +t; return t.trim() !== "" && v > 0 ? v : null; }
function lenProblem() { return radio("lenChoice") === "custom" && customLen() === null ? "Enter a length in seconds, above 0." : ""; }
function bitrate() { const t = state.settings.bitrate, b = +t; return t.trim() === "" || !(b > 0) ? 10 : Math.max(1, b); }

// The content type: empty without a source.
function contentType() {
  if (!state.src) return "";
  const c = radio("content");
  if (c !== "auto") return c;
  return state.src.scroll && state.src.scroll.scrolling ? "scrolling" : "static";
}

function opts() {
  const fps = radio("fps"), len = radio("lenChoice");
  return {
    fps: fps === "screen" ? 0 : +fps,
    screenFps: fps === "screen",
    duration: len === "screen" ? 30 : len === "custom" ? customLen() || 0 : +len,
    screenLen: len === "screen",
    fit: radio("fit"),
    background: state.settings.bg,
    bitrateMbps: bitrate(),
    format: radio("format"),
    fileNames: radio("fileNames"),
    timecode: radio("tc"),
    tcStart: state.settings.tcStart.trim(),
    content: contentType() || "static",
  };
}

// Notes under the settings: from the settings as set, the video and the
// program's answer (a start timecode it refused, the first file's name).
panel(() => {
  const src = state.src, r = outcome();
  return {
    o: opts(), len: radio("lenChoice"), lp: lenProblem(), fps: radio("fps"), tc: radio("tc"), detectedBg: state.detectedBg,
    src: src && [src.fps, src.name, src.still, src.duration], error: (r && r.error) || "",
    made: r && r.reply && r.reply.outputs.length ? r.reply.outputs[0].files[0] : "",
  };
}, (s) => renderNotes(s.o));
function renderNotes(o) {
  const src = state.src;
  $("lenCustomRow").classList.toggle("hidden", radio("lenChoice") !== "custom");
  const lp = lenProblem();
  $("lenErr").textContent = lp;
  $("lenErr").classList.toggle("hidden", !lp);
  $("lenCustom").classList.toggle("bad", !!lp);
  // The start timecode is checked by the program as it is typed.
  const r0 = outcome(), tp = r0 && r0.error && /^timecode /.test(r0.error) ? r0.error : "";
  $("tcErr").textContent = tp ? tp.charAt(0).toUpperCase() + tp.slice(1) + "." : "";
  $("tcErr").classList.toggle("hidden", !tp);
  $("tcStart").classList.toggle("bad", !!tp);
  $("tcStartRow").classList.toggle("hidden", radio("tc") === "off");
  const fps = radio("fps"), own = src && src.fps > 0 ? num(src.fps) + " fps" : "";
  $("fpsNote").textContent = fps === "screen" ? `Each venue screen gets its own frame rate; others keep the video’s own rate${own ? " (" + own + ")" : ""}.`
    : fps === "0" ? `Every file keeps the video’s own rate${own ? " (" + own + ")" : ""}.`
    : `Every file is made at ${fps} fps${own ? "; the video is " + own : ""}.`;
  $("formatNote").textContent = "Venue screens keep their own file type. HAP suits screens wider than 3840 px, but makes large files.";
  const stem = src ? (src.name || "Video").replace(/\.[^.]*$/, "") : "Video";
  const r = outcome(), made = r && r.reply && r.reply.outputs.length ? r.reply.outputs[0].files[0] : "";
  $("namesNote").textContent = (made ? `For example ${baseName(made)}.`
    : o.fileNames === "venue" ? `For example ${stem}_HBF Park East ribbon_13408x80.mp4.` : `For example ${stem}_13408x80.mp4.`) +
    " Screens with a name tag use the tag instead.";
  $("tcNote").textContent = o.timecode === "off" ? "Files carry the sound in stereo."
    : "Timecode goes on the right audio channel, with the sound mixed to mono on the left; those files get “_TC” in their name.";
  let len = "Shorter videos loop to fill the length; longer ones are trimmed.";
  if (src && src.still) len = "The still picture is shown for the whole length; with the video’s own length, files are 30 s.";
  else if (src && src.duration > 0) {
    const l = o.screenLen ? 30 : o.duration;
    const span = o.screenLen ? "on a 30 s screen" : `in ${num(l)} s`;
    if (l > 0) len += l + 0.05 < src.duration ? ` This ${one(src.duration)} s video is trimmed to ${num(l)} s${o.screenLen ? " for a 30 s screen" : ""}.`
      : ` This ${one(src.duration)} s video plays about ${one(l / src.duration)} times ${span}.`;
  }
  $("lenNote").textContent = len;
  $("fitNote").textContent = { auto: "Whole tiles where they fit well; smart extend where one tile is too wide.",
    smart: "Repeating artwork is rebuilt to the exact width.", center: "As many whole tiles as fit, centred on the background colour.",
    cut: "Tiles edge to edge from the left; the last one is cut off." }[o.fit] || "";
  const detected = state.settings.bg.toLowerCase() === state.detectedBg;
  $("useDetected").classList.toggle("hidden", detected);
  $("bgNote").textContent = !src ? "Detected from the edges of the video once you choose one." : detected ? "Detected from the edges of the video." : "Your own colour.";
}

// Each control writes its setting into the page state as it changes.
const setting = (name, value) => { state.settings[name] = value; };
for (const el of document.querySelectorAll('input[name="content"]')) el.addEventListener("change", () => { setting("content", el.value); refresh(); });
for (const name of RADIOS) for (const el of document.querySelectorAll(`input[name="${name}"]`))
  el.addEventListener("change", () => { setting(name, el.value); remember(name, radio(name)); refresh(); });
$("lenCustom").addEventListener("input", () => { setting("lenCustom", $("lenCustom").value); if (customLen()) remember("lenCustom", customLen()); refresh(); });
// A bit rate being typed is taken as it stands but asks for nothing new until
// it is committed, when it is brought into range.
$("bitrate").addEventListener("input", () => setting("bitrate", $("bitrate").value));
$("bitrate").addEventListener("change", () => {
  setting("bitrate", $("bitrate").value);
  const b = Math.min(80, bitrate());
  setting("bitrate", String(b));
  drawSettings();
  remember("bitrate", b);
  refresh();
});
$("tcStart").addEventListener("input", () => { setting("tcStart", $("tcStart").value); remember("tcStart", state.settings.tcStart.trim()); refresh(); });
$("stripped").addEventListener("change", () => { setting("stripped", $("stripped").checked); remember("stripped", state.settings.stripped); refresh(); });
$("previewVideo").addEventListener("change", () => { setting("previewVideo", $("previewVideo").checked); remember("previewVideo", state.settings.previewVideo); refresh(); });
$("bg").addEventListener("input", () => { setting("bg", $("bg").value); refresh(); });
$("useDetected").addEventListener("click", () => { setBackground(state.detectedBg); refresh(); });
