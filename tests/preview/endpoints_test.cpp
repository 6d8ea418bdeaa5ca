// The preview routes through the real router on a loopback listener, with
// the real ffmpeg on small generated clips.
#include "preview/endpoints.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "analysis/probe.h"
#include "app/app.h"
#include "catalogue/builtin.h"
#include "common/clips.h"
#include "common/net.h"
#include "common/local_api.h"
#include "common/procs.h"
#include "preview/grab.h"
#include "preview/layout.h"
#include "preview/png_decode.h"
#include "preview/ribbon_frames.h"
#include "process/child.h"
#include "util/files.h"

namespace gb {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";

// 320 × 80 at 25 fps, 2 s, with sound.
std::string sourceClip() {
  return test::clip("preview-api-320x80.mp4",
                    {"-f", "lavfi", "-i", "testsrc2=s=320x80:r=25:d=2", "-f", "lavfi", "-i", "sine=d=2",
                     "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

Json sizes(std::initializer_list<std::pair<int, int>> list) {
  Json a = Json::array();
  for (auto [w, h] : list) a.push_back({{"w", w}, {"h", h}});
  return a;
}

class PreviewApi : public ::testing::Test {
 protected:
  PreviewApi() {
    app.ffmpeg = app.ffmpegHap = test::ffmpegPath();
    app.token = kToken;
    app.exitProcess = [](int) {};
    api = std::make_unique<test::LocalApi>(app);
  }

  std::pair<int, Json> post(const std::string& path, const Json& body) {
    return api->post(path, body.dump());
  }

  // A GET with the token in the query, as the page fetches pictures.
  httplib::Result get(const std::string& path, const httplib::Params& query, bool withToken = true) {
    httplib::Params q = query;
    if (withToken) q.emplace("t", kToken);
    return api->client.Get(path, q, httplib::Headers{});
  }

  httplib::Result image(int64_t id, int64_t page) {
    return get("/api/preview/image", {{"id", std::to_string(id)}, {"page", std::to_string(page)}});
  }

  // A preview that must succeed; returns its reply.
  Json preview(const Json& body) {
    auto [status, reply] = post("/api/preview", body);
    EXPECT_EQ(status, 200) << reply.dump();
    return reply;
  }

  Json waitFinished() {
    Json s;
    for (int i = 0; i < 3000; ++i) {
      s = post("/api/status", Json::object()).second;
      if (!s["running"].get<bool>()) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return s;
  }

  App app;
  std::unique_ptr<test::LocalApi> api;
};

void expectPng(const httplib::Result& r, int w, int h, const std::string& what) {
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, 200) << what << ": " << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png") << what;
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << what;
  test::DecodedPNG png = test::decodePNG(r->body);
  EXPECT_TRUE(png.ok) << what;
  EXPECT_EQ(png.w, w) << what;
  EXPECT_EQ(png.h, h) << what;
}

TEST_F(PreviewApi, OneThreeAndEveryCatalogueScreen) {
  Json catalogue = Json::array();
  for (const Screen& s : builtinScreens()) {
    Json j = toJson(s);
    j["on"] = true;
    catalogue.push_back(j);
  }
  struct Case {
    const char* name;
    Json body;
    size_t items;  // 0: don't check
    int minPages;
  };
  const Case cases[] = {
      {"one ribbon", {{"sizes", sizes({{1920, 90}})}}, 1, 1},
      {"three ribbons", {{"sizes", sizes({{13408, 80}, {1920, 90}, {1536, 96}})}}, 3, 1},
      {"every catalogue screen", {{"screens", catalogue}}, 0, 2},
  };
  for (const Case& c : cases) {
    Json body = c.body;
    body["path"] = sourceClip();
    body["at"] = 1;
    Json r = preview(body);
    ASSERT_TRUE(r.contains("id")) << c.name << ": " << r.dump();
    EXPECT_EQ(r["duration"], 2) << c.name;
    EXPECT_EQ(r["at"], 1) << c.name;
    int pages = r["pages"];
    EXPECT_GE(pages, c.minPages) << c.name;
    if (c.items) {
      EXPECT_EQ(r["items"].size(), c.items) << c.name;
    }
    for (const Json& it : r["items"]) {
      EXPECT_LT(it["page"].get<int>(), pages) << c.name;
      for (const char* key : {"size", "mode", "label", "detail", "scale", "y"}) EXPECT_TRUE(it.contains(key));
    }
    for (int p = 0; p < pages; ++p)
      expectPng(image(r["id"], p), 1920, 1080, fmt::format("{} page {}", c.name, p));
  }
}

TEST_F(PreviewApi, MomentIsKeptWithinTheLongestOutput) {
  struct Case {
    double at;
    Json options;
    double wantAt;
    double wantDuration;
  };
  const Case cases[] = {
      {-3, Json::object(), 0, 2},
      {1.25, Json::object(), 1.25, 2},
      {1000, Json::object(), 2, 2},
      {1000, {{"duration", 5}}, 5, 5},  // a longer output: the source repeats
  };
  for (const Case& c : cases) {
    Json r = preview(
        {{"path", sourceClip()}, {"sizes", sizes({{640, 40}})}, {"options", c.options}, {"at", c.at}});
    EXPECT_EQ(r["at"].get<double>(), c.wantAt) << c.at;
    EXPECT_EQ(r["duration"].get<double>(), c.wantDuration) << c.at;
  }
}

// A source whose header reads fine but whose frames are cut off: it probes,
// but no frame can be grabbed, so its previews fail after the request check.
std::string cutOffSource() {
  std::string whole =
      test::clip("preview-api-faststart.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x80:r=25:d=2", "-c:v",
                                               "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"});
  std::string dir = test::tempDir("preview-cutoff");
  std::string path = dir + "/cut.mp4";
  std::string bytes = *readFile(whole);
  // Keep the header (ftyp and moov) and only the first bytes of the media.
  size_t mdat = bytes.find("mdat");
  std::ofstream(path, std::ios::binary) << bytes.substr(0, mdat + 16);
  return path;
}

TEST_F(PreviewApi, StoreKeepsTheLastFourAndFailuresTakeNoId) {
  Json body = {{"path", sourceClip()}, {"sizes", sizes({{640, 40}})}};
  int64_t first = preview(body)["id"];

  // Neither a refused request nor a failed still uses up an id.
  auto [s1, r1] = post("/api/preview", {{"path", sourceClip()}});
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(r1, Json({{"error", "tick at least one screen to make"}}));
  auto [s2, r2] = post("/api/preview", {{"path", cutOffSource()}, {"sizes", sizes({{640, 40}})}});
  EXPECT_EQ(s2, 400);
  EXPECT_TRUE(r2["error"].get<std::string>().starts_with("couldn't read a frame: ")) << r2.dump();

  std::vector<int64_t> ids = {first};
  for (int i = 0; i < 4; ++i) ids.push_back(preview(body)["id"]);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], first + int64_t(i));

  struct Case {
    std::string id, page;
    int status;
    std::string body;
  };
  const std::string pagesOfLast = "1";
  std::vector<Case> cases = {
      {std::to_string(ids[0]), "0", 404, "no preview\n"},  // evicted by the fifth
      {std::to_string(ids[4]), "-1", 404, "no preview\n"},
      {std::to_string(ids[4]), pagesOfLast, 404, "no preview\n"},
      {"not a number", "0", 404, "no preview\n"},
  };
  for (size_t i = 1; i < ids.size(); ++i) cases.push_back({std::to_string(ids[i]), "0", 200, ""});
  for (const Case& c : cases) {
    auto r = get("/api/preview/image", {{"id", c.id}, {"page", c.page}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.id << "/" << c.page;
    if (c.status != 200) {
      EXPECT_EQ(r->body, c.body) << c.id << "/" << c.page;
    }
  }
  auto noToken = get("/api/preview/image", {{"id", std::to_string(ids[4])}, {"page", "0"}}, false);
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 403);
  EXPECT_EQ(noToken->body, "forbidden\n");

  auto [s3, r3] = post("/api/preview/save", {{"id", ids[0]}, {"page", 0}});
  EXPECT_EQ(s3, 400);
  EXPECT_EQ(r3, Json({{"error", "that preview has gone; it's being updated"}}));
}

#ifndef _WIN32  // finds the grab by its command line
// Pictures must not wait for a preview being made: the store's lock is
// held only for list operations.
TEST_F(PreviewApi, PicturesAreServedWhileAPreviewIsMade) {
  Json body = {{"path", sourceClip()}, {"sizes", sizes({{640, 40}})}};
  int64_t id = preview(body)["id"];
  // A slow preview: long ribbons grabbed at a moment far from a keyframe.
  std::string clip = test::clip("preview-api-slow-1280x720.mp4",
                                {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=8", "-c:v", "libx264",
                                 "-preset", "ultrafast", "-g", "250", "-pix_fmt", "yuv420p"});
  std::atomic<bool> done = false;
  std::thread slow([&] {
    httplib::Client client("127.0.0.1", api->port);
    client.set_read_timeout(test::kReplyWaitSeconds, 0);
    (void)client.Post(
        "/api/preview", {{"X-Token", kToken}},
        Json({{"path", clip}, {"sizes", sizes({{13408, 80}, {8000, 120}})}, {"at", 7.5}}).dump(),
        "application/json");
    done = true;
  });
  // Wait until its frame grab runs, so the preview is surely being made.
  auto grabbing = [] {
    for (int pid : test::childPids()) {
      auto cmd = readFile(fmt::format("/proc/{}/cmdline", pid));
      if (cmd && cmd->find("rawvideo") != std::string::npos) return true;
    }
    return false;
  };
  bool seen = false;
  for (int i = 0; i < 600 && !(seen = grabbing()) && !done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(seen) << "the slow preview's grab never showed";
  httplib::Client client("127.0.0.1", api->port);
  auto r =
      client.Get("/api/preview/image?t=" + std::string(kToken) + "&id=" + std::to_string(id) + "&page=0");
  // Served while the grab still runs.
  bool servedDuring = grabbing();
  slow.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(grabbing());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(servedDuring);
}
#endif

TEST_F(PreviewApi, SavedPagesGoNextToTheSource) {
  // A folder with a dot and a source without an extension: the suffix goes
  // after the file's whole name.
  std::string dir = test::tempDir("preview-save") + "/my.clips";
  fs::create_directories(dir);
  std::string src = dir + "/promo";
  fs::copy_file(sourceClip(), src);
  std::ofstream(dir + "/promo_PREVIEW_1920x1080.png") << "an older picture";

  // Three outputs each as tall as a page: three pages.
  Json r = preview({{"path", src}, {"sizes", sizes({{16, 1000}, {20, 1000}, {24, 1000}})}, {"at", 0.5}});
  ASSERT_EQ(r["pages"], 3) << r.dump();
  struct Case {
    int page;
    std::string name;
  };
  for (const Case& c :
       {Case{0, "promo_PREVIEW_1920x1080.png"}, Case{2, "promo_PREVIEW_1920x1080_page3.png"}}) {
    auto [status, saved] = post("/api/preview/save", {{"ID", r["id"]}, {"Page", c.page}});
    ASSERT_EQ(status, 200) << saved.dump();
    EXPECT_EQ(saved, Json({{"path", dir + "/" + c.name}}));
    auto shown = image(r["id"], c.page);
    ASSERT_TRUE(shown);
    EXPECT_EQ(*readFile(dir + "/" + c.name), shown->body) << c.name;
#ifndef _WIN32  // files have no permission bits for others on Windows
    EXPECT_EQ(
        fs::status(dir + "/" + c.name).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif
  }
  EXPECT_FALSE(fs::exists(dir + "/promo_PREVIEW_1920x1080_page2.png"));
}

// The preview must show what the rendered file shows at the same moment:
// the page's rows of a ribbon against the file decoded there, within what
// two scalers and the encoder make of the same picture.
TEST_F(PreviewApi, PreviewShowsWhatTheFileShows) {
  std::string src = test::tempDir("preview-vs-file") + "/promo.mp4";
  fs::copy_file(sourceClip(), src);
  Json body = {{"path", src}, {"sizes", sizes({{2400, 40}})}, {"options", {{"fit", "cut"}}}};
  auto [started, reply] = post("/api/start", body);
  ASSERT_EQ(started, 200) << reply.dump();
  Json s = waitFinished();
  ASSERT_EQ(s["outputs"][0]["status"], "done") << s.dump();
  std::string file = s["outputs"][0]["path"];

  body["at"] = 1.2;
  Json r = preview(body);
  auto shown = image(r["id"], 0);
  ASSERT_TRUE(shown);
  test::DecodedPNG page = test::decodePNG(shown->body);
  ASSERT_TRUE(page.ok);
  auto frame =
      grabRGB(test::ffmpegPath(),
              {"-ss", "1.200", "-i", file, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"},
              2400 * 40 * 3);
  ASSERT_TRUE(frame) << frame.error().message;

  previewItem it;
  it.Size = {2400, 40};
  it.Y = r["items"][0]["y"];
  pvRects rects = it.rects();
  ASSERT_EQ(rects.rows.size(), 2u);
  // The same comparison against the file 0.2 s later must do worse:
  // the check can tell moments apart.
  auto later =
      grabRGB(test::ffmpegPath(),
              {"-ss", "1.400", "-i", file, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"},
              2400 * 40 * 3);
  ASSERT_TRUE(later);
  auto meanDiff = [&](const std::vector<uint8_t>& f) {
    double sum = 0;
    size_t n = 0;
    for (const pvRect& row : rects.rows)
      for (int y = 0; y < row.H; ++y)
        for (int x = 0; x < row.W; ++x)
          for (int c = 0; c < 3; ++c) {
            int want = f[(size_t(y) * 2400 + size_t(row.SrcX + x)) * 3 + size_t(c)];
            sum += std::abs(int(page.at(row.X + x, row.Y + y)[c]) - want);
            ++n;
          }
    return sum / double(n);
  };
  double same = meanDiff(*frame), other = meanDiff(*later);
  // testsrc2's sharp colour edges lose chroma in the file's 4:2:0 and its
  // compression, which the still never goes through: about 6 levels on
  // average, against about 24 for the frame 0.2 s later.
  EXPECT_LT(same, 10.0) << "0.2 s later: " << other;
  EXPECT_GT(other, 2 * same);
}

TEST(PreviewPictureName, SuffixAfterTheNameWithoutItsExtension) {
  struct Case {
    std::string src;
    int64_t page;
    std::string want;
  };
  const Case cases[] = {
      {R"(C:\clips\promo.mp4)", 0, R"(C:\clips\promo_PREVIEW_1920x1080.png)"},
      {R"(C:\clips\promo.mp4)", 2, R"(C:\clips\promo_PREVIEW_1920x1080_page3.png)"},
      {R"(C:\clips\promo)", 0, R"(C:\clips\promo_PREVIEW_1920x1080.png)"},
      {R"(C:\my.clips\promo)", 1, R"(C:\my.clips\promo_PREVIEW_1920x1080_page2.png)"},
      {"/home/u/my.clips/promo.final.mov", 0, "/home/u/my.clips/promo.final_PREVIEW_1920x1080.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(previewPictureName(c.src, c.page), c.want) << c.src << " " << c.page;
}

TEST_F(PreviewApi, Thumbnails) {
  std::string low = test::clip(
      "preview-thumb-320x120.mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=320x120:r=25:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  std::string tall = test::clip(
      "preview-thumb-100x480.mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=100x480:r=25:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  struct Case {
    std::string path, at;
    int w, h;  // 0: the reply is 404 "no frame"
  };
  const Case cases[] = {
      {low, "", 320, 120},  // never enlarged
      {low, "0.5", 320, 120},
      {tall, "00:00:00.40", 34, 160},  // 100 × 160 / 480 = 33.3, to an even 34
      {low + ".missing", "", 0, 0},
      {low, "not a time", 0, 0},
      {fs::path(low).parent_path().string(), "", 0, 0},  // a folder
  };
  for (const Case& c : cases) {
    auto r = get("/api/thumb", {{"path", c.path}, {"at", c.at}});
    std::string what = c.path + " at " + c.at;
    if (c.w == 0) {
      ASSERT_TRUE(r) << what;
      EXPECT_EQ(r->status, 404) << what;
      EXPECT_EQ(r->body, "no frame\n") << what;
    } else {
      expectPng(r, c.w, c.h, what);
    }
  }
  auto noToken = get("/api/thumb", {{"path", low}}, false);
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 403);
}

// Clips whose brightness tells the moment: grey rising by 20 levels a
// second, one key frame at the start (as in a streaming segment), so a seek
// that lands between key frames finds nothing to decode. RGB ≈ 23.3 × t.
std::string timedClip(const std::string& name, const std::vector<std::string>& muxer) {
  std::vector<std::string> args = {"-f",      "lavfi",
                                   "-i",      "color=c=black:s=64x48:r=25:d=10",
                                   "-vf",     "geq=lum='16+20*T':cb=128:cr=128,format=yuv420p",
                                   "-c:v",    "libx264",
                                   "-preset", "ultrafast",
                                   "-g",      "250"};
  args.insert(args.end(), muxer.begin(), muxer.end());
  return test::clip(name, args);
}

double meanLevel(const uint8_t* rgb, size_t bytes, size_t stride = 3) {
  double sum = 0;
  for (size_t i = 0; i < bytes; i += stride) sum += rgb[i];
  return sum / double(bytes / stride);
}

// Thumbnails and preview grabs show the asked moment in every container:
// MPEG-TS starting at 10 s and a program stream seek without an index.
TEST_F(PreviewApi, GrabsShowTheAskedMomentInEveryContainer) {
  const std::pair<std::string, std::vector<std::string>> clips[] = {
      {"moment.mp4", {}},
      {"moment-at-10s.ts", {"-output_ts_offset", "10", "-f", "mpegts"}},
      {"moment.mpg", {"-f", "mpeg"}},
      {"moment.h264", {"-f", "h264"}},
  };
  for (const auto& [name, muxer] : clips) {
    std::string path = timedClip(name, muxer);
    auto info = Probe(app.ffmpeg, path);
    ASSERT_TRUE(info) << name;
    for (double at : {0.0, 2.0, 7.5}) {
      std::string what = name + " at " + std::to_string(at);
      double want = 23.3 * at;
      auto r = get("/api/thumb", {{"path", path}, {"at", fmt::format("{:.2f}", at)}});
      expectPng(r, 64, 48, what);
      test::DecodedPNG png = test::decodePNG(r->body);
      if (png.ok) {
        EXPECT_NEAR(meanLevel(png.rgba.data(), png.rgba.size(), 4), want, 6) << what;
      }

      previewItem it;
      it.Size = {64, 48};
      it.Mode = it.opt.Fit = FitMode::Center;
      auto frame = ribbonFrame(app.ffmpeg, *info, at, it);
      ASSERT_TRUE(frame) << what << ": " << frame.error().message;
      EXPECT_NEAR(meanLevel(frame->data(), frame->size()), want, 6) << what;
    }
  }
}

// A still picture has one moment: a thumbnail asked for any time shows it.
// Non-square pixels are shown at their displayed width.
TEST_F(PreviewApi, ThumbnailsOfStillsAndNonSquarePixels) {
  std::string png =
      test::clip("thumb-banner.png", {"-f", "lavfi", "-i", "testsrc2=s=640x80", "-frames:v", "1"});
  std::string dv = test::clip("thumb-16x9.dv", {"-f", "lavfi", "-i", "testsrc2=s=720x576:r=25:d=0.2", "-c:v",
                                                "dvvideo", "-aspect", "16:9", "-pix_fmt", "yuv420p"});
  expectPng(get("/api/thumb", {{"path", png}, {"at", "22.50"}}), 640, 80, "banner at 22.5 s");
  // A still lasts as long as the files need: a preview at 20 s shows it,
  // smart extend included.
  Json r = preview({{"path", png},
                    {"sizes", sizes({{1920, 80}, {3000, 80}})},
                    {"options", {{"fit", "smart"}}},
                    {"at", 20}});
  EXPECT_EQ(r["duration"], kStillSeconds);
  EXPECT_EQ(r["at"], 20);
  expectPng(image(r["id"], 0), 1920, 1080, "preview of the banner");
  expectPng(get("/api/thumb", {{"path", dv}, {"at", "0.10"}}), 284, 160, "DV at 0.1 s");
}

}  // namespace
}  // namespace gb
