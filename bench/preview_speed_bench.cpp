// End-to-end speed of previews, as ratios measured in one run:
//
//   three_api_vs_grab      a preview of three ribbons (13408 × 80,
//                          1920 × 90, 1536 × 96) through the program's API
//                          (the real router on a loopback listener: the
//                          preview call, then every page's PNG fetched),
//                          against a plain ffmpeg grab of the slowest of
//                          its ribbons at that moment
//   catalogue_api_vs_grab  the same for every catalogue screen, against the
//                          slowest single grab among all its ribbons
//   catalogue_frames_vs_grab  the catalogue's frames alone (grabbing and
//                          smart rendering, nothing drawn or encoded)
//   catalogue_pages        the number of 1920 × 1080 pages it fills
//   BM_CataloguePages      where the time after ffmpeg goes: drawing and
//                          compressing each catalogue page (ms and KB a
//                          page), reading the request, making the items
//   *_separate_vs_grab     (BM_SeparateGrabs) the ribbons grabbed one ffmpeg
//                          run each, three at once, for comparison
//   video_vs_length        the preview video's encode time against its length
//   BM_SmartCatalogue      the catalogue with Smart extend chosen on a logo
//                          ribbon where most plans succeed: the first preview
//                          (every plan made) and the next (plans kept), each
//                          against the slowest single grab
//
// Each round measures every side in turn, and the ratio is taken within
// the round, so that a drift in the machine's speed touches both sides; the
// counters are the medians over the rounds. Smart plans come from the
// program's plan cache, filled by a first call before the rounds, as they
// are after the first preview of a source.
//
// The source (unless GB_BENCH_LOGOS=1, see logos()) is a 10 s 1920 × 1080 H.264 clip at 25 fps with x264's
// default keyframe interval and sound; the moment shown is 5 s, so each decode of the moment starts at the
// keyframe at 0 s.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "catalogue/builtin.h"
#include "common/local_api.h"
#include "jobs/request.h"
#include "output/encode.h"
#include "preview/endpoints.h"
#include "preview/layout.h"
#include "preview/page.h"
#include "preview/png.h"
#include "preview/ribbon_frames.h"
#include "preview/video.h"
#include "process/child.h"
#include "util/semaphore.h"

namespace gb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kAt = 5;

std::string ffmpeg() {
  const char* env = std::getenv("VISTROPE_FFMPEG");
  if (env && *env) return env;
  return findOnPath("ffmpeg");
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

fs::path workDir() {
  fs::path dir = fs::temp_directory_path() / "glimmerband-preview-bench";
  fs::create_directories(dir);
  return dir;
}

// With GB_BENCH_LOGOS=1 the source is a 1920 × 1080 H.264 clip of logos
// 480 px apart, and the layout is Smart extend (as the page asks when it is
// chosen): smart ribbons where the plan succeeds, whole tiles where not.
bool logos() {
  const char* env = std::getenv("GB_BENCH_LOGOS");
  return env && std::string(env) == "1";
}

// Where the logos of a clip stand: one every `every` columns from
// `first`, each a yellow box with a dark blue box inside it.
struct Logos {
  int first, every;
  int x, y, w, h;                      // the yellow box (x from the logo's column)
  int innerX, innerY, innerW, innerH;  // the blue box
};

// A 10 s 25 fps H.264 clip `file` of w × h of `logos` on plain blue, made once.
std::string logoClip(const std::string& file, int w, int h, const Logos& l) {
  fs::path p = workDir() / file;
  if (!fs::exists(p)) {
    std::string boxes;
    for (int x = l.first; x < w; x += l.every)
      boxes += fmt::format(
          "drawbox=x={}:y={}:w={}:h={}:color=0xF0C020:t=fill,drawbox=x={}:y={}:w={}:h={}:color=0x202080:t="
          "fill,",
          x + l.x, l.y, l.w, l.h, x + l.innerX, l.innerY, l.innerW, l.innerH);
    boxes.pop_back();
    auto r =
        runCapture(ffmpeg(), {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              fmt::format("color=c=0x204060:s={}x{}:r=25:d=10", w, h), "-vf", boxes, "-c:v",
                              "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", p.string()});
    if (!r || r->status != 0) die("can't make " + file);
  }
  return p.string();
}

std::string logoSource() {
  return logoClip("logos_1920x1080.mp4", 1920, 1080, {120, 480, 0, 300, 240, 480, 30, 420, 90, 240});
}

const std::string& source() {
  static const std::string path = [] {
    if (logos()) return logoSource();
    fs::path p = workDir() / "source_1920x1080.mp4";
    if (!fs::exists(p)) {
      auto r =
          runCapture(ffmpeg(), {"-hide_banner", "-loglevel", "error",     "-y",
                                "-f",           "lavfi",     "-i",        "testsrc2=s=1920x1080:r=25:d=10",
                                "-f",           "lavfi",     "-i",        "sine=d=10",
                                "-ac",          "2",         "-c:v",      "libx264",
                                "-preset",      "veryfast",  "-pix_fmt",  "yuv420p",
                                "-c:a",         "aac",       "-shortest", p.string()});
      if (!r || r->status != 0) die("can't make the source clip");
    }
    return p.string();
  }();
  return path;
}

Job readBody(const Json& body) {
  auto job = readJob(ffmpeg(), body.dump());
  if (!job) die(job.error().message);
  return *job;
}

Json threeBody() {
  return {{"path", source()},
          {"sizes", {{{"w", 13408}, {"h", 80}}, {{"w", 1920}, {"h", 90}}, {{"w", 1536}, {"h", 96}}}},
          {"options", {{"fit", logos() ? "smart" : "center"}, {"duration", 5}}},
          {"at", kAt}};
}

// Every catalogue screen, ticked.
Json catalogueScreens() {
  Json screens = Json::array();
  for (const Screen& s : builtinScreens()) {
    Json j = toJson(s);
    j["on"] = true;
    screens.push_back(j);
  }
  return screens;
}

Json catalogueBody() {
  Json body{{"path", source()}, {"screens", catalogueScreens()}, {"at", kAt}};
  if (logos()) body["options"] = {{"fit", "smart"}};
  return body;
}

Job threeRibbons() { return readBody(threeBody()); }

// The program's routes on a loopback listener, as the page reaches them.
struct Api {
  App app;
  std::unique_ptr<test::LocalApi> api;
  Api() {
    app.ffmpeg = app.ffmpegHap = ffmpeg();
    app.token = "00112233445566778899aabbccddeeff";
    app.exitProcess = [](int) {};
    api = std::make_unique<test::LocalApi>(app);
  }
  // One preview as the page gets it: the call, then every page's picture.
  // Returns the reply.
  Json preview(const Json& body) {
    auto [status, reply] = api->post("/api/preview", body.dump());
    if (status != 200) die("preview failed: " + reply.dump());
    int pages = reply["pages"];
    for (int p = 0; p < pages; ++p) {
      httplib::Params q{{"t", app.token}, {"id", reply["id"].dump()}, {"page", std::to_string(p)}};
      auto r = api->client.Get("/api/preview/image", q, httplib::Headers{});
      if (!r || r->status != 200 || r->body.size() < 8) die("a preview page didn't come");
    }
    return reply;
  }
};

// The job's items with their smart plans from `app`'s plan cache.
std::vector<previewItem> itemsOf(App& app, const Json& body) {
  Job job = readBody(body);
  return previewItems(job.info, job.targets, app.smartPlans.lookup(app.ffmpeg, job.info));
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// User and system time of the children that have ended so far.
double childCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Every ribbon from an ffmpeg run of its own, three at once.
double timeSeparateGrabs(const VideoInfo& info, const std::vector<previewItem>& items) {
  Semaphore gate(3);
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> tasks;
    for (const previewItem& it : items) {
      tasks.emplace_back([&] {
        gate.acquire();
        auto f = ribbonFrame(ffmpeg(), info, kAt, it);
        gate.release();
        if (!f) die(f.error().message);
      });
    }
  }
  return seconds(t0);
}

// A plain grab of one ribbon at the moment, in seconds; its frame in
// `frame` when asked.
double timeGrab(const VideoInfo& info, const previewItem& it, std::vector<uint8_t>* frame = nullptr) {
  auto t0 = Clock::now();
  auto f = ribbonFrame(ffmpeg(), info, kAt, it);
  if (!f) die(f.error().message);
  double s = seconds(t0);
  if (frame) *frame = std::move(*f);
  return s;
}

void BM_PreviewApiRatios(benchmark::State& state) {
  Api api;
  const Json three = threeBody(), all = catalogueBody();
  const VideoInfo info = readBody(three).info;
  // Fills the plan cache, and finds the slowest single grab of each set.
  api.preview(all);
  const std::vector<previewItem> threeItems = itemsOf(api.app, three), allItems = itemsOf(api.app, all);
  // Each single grab is also the frame the shared run must give that
  // ribbon, byte for byte.
  auto slowestOf = [&](const std::vector<previewItem>& items) {
    previewFrameSet shared = previewFrames(ffmpeg(), info, items, previewGrabTime(info, kAt));
    size_t worst = 0;
    double most = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      std::vector<uint8_t> alone;
      if (double s = timeGrab(info, items[i], &alone); s > most) most = s, worst = i;
      if (!shared.frames[i] || *shared.frames[i] != alone)
        die(fmt::format("the shared run's frame of {} × {} differs from its own grab", items[i].Size.w,
                        items[i].Size.h));
    }
    return worst;
  };
  const previewItem& slowThree = threeItems[slowestOf(threeItems)];
  const previewItem& slowAll = allItems[slowestOf(allItems)];
  std::vector<double> threeR, allR, framesR, grabs;
  int pages = 0;
  for (auto _ : state) {
    double grabThree = timeGrab(info, slowThree);
    double grabAll = timeGrab(info, slowAll);
    grabs.push_back(grabAll);
    auto t0 = Clock::now();
    api.preview(three);
    threeR.push_back(seconds(t0) / grabThree);
    t0 = Clock::now();
    pages = api.preview(all)["pages"];
    allR.push_back(seconds(t0) / grabAll);
    t0 = Clock::now();
    for (auto& f : previewFrames(ffmpeg(), info, allItems, previewGrabTime(info, kAt)).frames)
      if (!f) die(f.error().message);
    framesR.push_back(seconds(t0) / grabAll);
  }
  int smart = 0;
  for (const previewItem& it : allItems) smart += it.Mode == FitMode::Smart;
  state.counters["ribbons_catalogue"] = double(allItems.size());
  state.counters["smart_catalogue"] = smart;
  state.counters["catalogue_pages"] = pages;
  state.counters["slowest_grab_s"] = median(grabs);
  state.counters["three_api_vs_grab"] = median(threeR);
  state.counters["catalogue_api_vs_grab"] = median(allR);
  state.counters["catalogue_frames_vs_grab"] = median(framesR);
}
BENCHMARK(BM_PreviewApiRatios)->Iterations(5)->UseRealTime()->Unit(benchmark::kSecond);

// A 1600 × 80 ribbon of one logo every 400 columns, as a venue's own
// ribbon content comes: smart extend can rebuild it to most catalogue sizes.
std::string logoRibbon() {
  return logoClip("logo_ribbon_1600x80.mp4", 1600, 80, {100, 400, 0, 16, 200, 48, 20, 28, 60, 24});
}

// The catalogue with Smart extend chosen on the logo ribbon, where most
// plans succeed: the first preview, which makes every plan (a fresh App,
// so an empty plan cache, as when the user switches to Smart extend), and
// the next one (plans from the cache), each against a plain grab of the
// slowest of its ribbons.
void BM_SmartCatalogue(benchmark::State& state) {
  const Json body{
      {"path", logoRibbon()}, {"screens", catalogueScreens()}, {"at", kAt}, {"options", {{"fit", "smart"}}}};
  const VideoInfo info = readBody(body).info;
  std::vector<previewItem> items;
  size_t slowest = 0;
  {
    Api api;
    api.preview(body);
    items = itemsOf(api.app, body);
    double most = 0;
    for (size_t i = 0; i < items.size(); ++i)
      if (double s = timeGrab(info, items[i]); s > most) most = s, slowest = i;
  }
  std::vector<double> firstR, warmR, grabs;
  for (auto _ : state) {
    Api api;
    double grab = timeGrab(info, items[slowest]);
    grabs.push_back(grab);
    auto t0 = Clock::now();
    api.preview(body);
    firstR.push_back(seconds(t0) / grab);
    t0 = Clock::now();
    api.preview(body);
    warmR.push_back(seconds(t0) / grab);
  }
  int smart = 0;
  for (const previewItem& it : items) smart += it.Mode == FitMode::Smart;
  state.counters["ribbons"] = double(items.size());
  state.counters["smart"] = smart;
  state.counters["slowest_grab_s"] = median(grabs);
  state.counters["first_api_vs_grab"] = median(firstR);
  state.counters["warm_api_vs_grab"] = median(warmR);
}
BENCHMARK(BM_SmartCatalogue)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

// Drawing and compressing the catalogue's pages one after another, from
// frames grabbed once: the time a page costs after ffmpeg.
void BM_CataloguePages(benchmark::State& state) {
  App app;
  app.ffmpeg = ffmpeg();
  Job job = readBody(catalogueBody());
  std::vector<previewItem> items =
      previewItems(job.info, job.targets, app.smartPlans.lookup(app.ffmpeg, job.info));
  int pages = layoutPreview(items);
  previewFrameSet got = previewFrames(ffmpeg(), job.info, items, previewGrabTime(job.info, kAt));
  double drawS = 0, pngS = 0, readS = 0, itemsS = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    // What the call does before grabbing: reading the request (with the
    // source's probe) and making the items, plans from the cache.
    auto t0 = Clock::now();
    Job again = readBody(catalogueBody());
    readS += seconds(t0);
    t0 = Clock::now();
    std::vector<previewItem> laid =
        previewItems(again.info, again.targets, app.smartPlans.lookup(app.ffmpeg, again.info));
    layoutPreview(laid);
    itemsS += seconds(t0);
    for (int p = 0; p < pages; ++p) {
      t0 = Clock::now();
      Image page = previewPage(items, got.frames, p, pages, "source_1920x1080", "at 5.0 s");
      drawS += seconds(t0);
      t0 = Clock::now();
      auto png = encodePNG(page.pix, page.w, page.h, PngLevel::Fastest);
      pngS += seconds(t0);
      if (!png) die(png.error().message);
      bytes += png->size();
    }
  }
  double n = double(state.iterations()) * pages;
  state.counters["pages"] = pages;
  state.counters["draw_ms_per_page"] = drawS / n * 1000;
  state.counters["png_ms_per_page"] = pngS / n * 1000;
  state.counters["png_kb_per_page"] = double(bytes) / n / 1024;
  state.counters["read_request_s"] = readS / double(state.iterations());
  state.counters["items_s"] = itemsS / double(state.iterations());
}
BENCHMARK(BM_CataloguePages)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

void BM_SeparateGrabs(benchmark::State& state) {
  Job three = threeRibbons();
  Job all = readBody(catalogueBody());
  const std::vector<previewItem> threeItems = previewItems(three.info, three.targets, nullptr);
  const std::vector<previewItem> allItems = previewItems(all.info, all.targets, nullptr);
  std::vector<double> threeR, allR;
  for (auto _ : state) {
    double slowest = 0;
    for (const previewItem& it : threeItems) slowest = std::max(slowest, timeGrab(three.info, it));
    threeR.push_back(timeSeparateGrabs(three.info, threeItems) / slowest);
    allR.push_back(timeSeparateGrabs(all.info, allItems) / slowest);
  }
  state.counters["three_separate_vs_grab"] = median(threeR);
  state.counters["catalogue_separate_vs_grab"] = median(allR);
}
BENCHMARK(BM_SeparateGrabs)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);

void BM_PreviewVideo(benchmark::State& state) {
  Job job = threeRibbons();
  std::vector<previewItem> items = previewItems(job.info, job.targets, nullptr);
  int pages = layoutPreview(items);
  // The rendered files the preview video pastes, made once.
  for (size_t i = 0; i < job.targets.size(); ++i) {
    previewItem& it = items[i];
    it.file = (workDir() / fmt::format("ribbon_{}x{}.mp4", it.Size.w, it.Size.h)).string();
    if (fs::exists(it.file)) continue;
    auto st = Encode({}, ffmpeg(), job.info, it.Size, {}, it.opt, Outputs{it.file, ""});
    if (!st) die(st.error().message);
  }
  double length = 5;
  std::vector<std::string> files;
  for (int p = 0; p < pages; ++p) files.push_back((workDir() / fmt::format("preview_{}.mp4", p)).string());
  std::vector<double> ratio, cpu;
  for (auto _ : state) {
    double cpu0 = childCpuSeconds();
    auto t0 = Clock::now();
    auto st = makePreviewVideo({}, ffmpeg(), job.info, items, pages, length, 25, files, {});
    if (!st) die(st.error().message);
    ratio.push_back(seconds(t0) / length);
    cpu.push_back((childCpuSeconds() - cpu0) / length);
  }
  state.counters["video_vs_length"] = median(ratio);
  // ffmpeg's own processor time per second of video: less touched by other
  // work on the machine than the elapsed time.
  state.counters["video_cpu_vs_length"] = median(cpu);
}
BENCHMARK(BM_PreviewVideo)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace gb
