// Update offers: checking, downloading and unpacking.
#include "service/update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <charconv>
#include <memory>

#include "log/log.h"
#include "platform/platform.h"
#include "util/envelope.h"
#include "util/files.h"
#include "util/io.h"
#include "util/text.h"

namespace gb {

namespace fs = std::filesystem;

namespace {

// Forms the unpacked executable's name, for example "Glimmerband-1.6.0" plus the platform's
// suffix.
constexpr const char* kProduct = "Glimmerband";

// One version part as an integer; anything but a plain integer is 0.
int64_t versionPart(std::string_view s) {
  // A leading '-' is accepted, so "-2" is −2. Trailing text such as "3rc1", an empty part, or an
  // out-of-range number all give 0.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// Always yields at least one part. "1..2" gives "1", "" and "2", and an empty part counts as 0 in
// verCmp.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Writes two digits per byte, high nibble first, so the 32-byte SHA-256 becomes the 64 characters
// fetchUpdate requires.
std::string hexLower(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void add(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // Finalises the context, so it is called once, after every add.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    return hexLower(md, n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace

Json toJson(const UpdateInfo& u) {
  Json j{{"v", u.V}, {"n", u.Notes}, {"d", u.Date}, {"p", u.Platform}, {"z", u.Size}, {"h", u.SHA}};
  if (!u.Bin.empty()) j["bin"] = u.Bin;
  return j;
}

Status fromJson(const Json& j, UpdateInfo& out) {
  if (j.is_null()) return {};
  if (!j.is_object())
    return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into an update offer", j.type_name());
  // The braced list runs every readField, left to right, before the loop. So all fields are read,
  // and the first failing status is the one returned.
  for (auto st : {readField(j, "v", out.V), readField(j, "n", out.Notes), readField(j, "d", out.Date),
                  readField(j, "p", out.Platform), readField(j, "z", out.Size), readField(j, "h", out.SHA),
                  readField(j, "bin", out.Bin)}) {
    if (!st) return st;
  }
  return {};
}

// Example: "1.10" against "1.9" compares 10 with 9 and returns 1. "1.5" against "1.5.0" treats the
// missing part as 0 and returns 0.
int verCmp(std::string_view a, std::string_view b) {
  auto pa = splitDots(a), pb = splitDots(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = i < pa.size() ? versionPart(pa[i]) : 0;
    int64_t y = i < pb.size() ? versionPart(pb[i]) : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

void ProgressWriter::write(size_t n) {
  done += static_cast<int64_t>(n);
  auto now = std::chrono::steady_clock::now();
  // A default time point marks the first write, which always reports.
  if (last == std::chrono::steady_clock::time_point{} || now - last > std::chrono::milliseconds(300)) {
    last = now;
    if (report) report(static_cast<double>(done) / static_cast<double>(total));
  }
}

Status gunzipTo(const fs::path& source, const fs::path& target, int64_t maxBytes) {
  auto src = openFile(source, O_RDONLY);
  if (!src) return std::unexpected(src.error());
  // If this succeeds, gzdopen owns the descriptor, so release keeps src from closing it a second
  // time. If it fails, src still closes it.
  gzFile in = ::gzdopen(src->get(), "rb");
  if (!in) return failBecause(ErrorKind::Io, "open " + utf8Path(source), errnoText(ENOMEM));
  src->release();  // closed with `in`
  std::unique_ptr<gzFile_s, decltype(&::gzclose_r)> closeIn(in, ::gzclose_r);
  ::gzbuffer(in, 1 << 17);
  // zlib passes a file without a gzip header through as it is; that is no
  // download of ours.
  if (::gzdirect(in)) return fail(ErrorKind::Invalid, "gzip: invalid header");

  // The target name appears only after the whole file is written, synced and closed.
  fs::path part = target;
  part += ".part";
  auto out = openFile(part, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (!out) return std::unexpected(out.error());
  // Every failure after the .part file is opened closes and deletes it, so no partial executable
  // stays behind.
  auto bail = [&](Error e) {
    out->reset();
    std::error_code ignored;
    fs::remove(part, ignored);
    return std::unexpected(std::move(e));
  };
  std::string buf(1 << 17, '\0');
  int64_t written = 0;
  for (;;) {
    int n = ::gzread(in, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      int zerr = 0;
      const char* msg = ::gzerror(in, &zerr);
      return bail(Error{ErrorKind::Invalid, fmt::format("gzip: {}", msg && *msg ? msg : "read error")});
    }
    if (n == 0) {
      // zlib reports a file cut short only here, not as a failed read.
      int zerr = Z_OK;
      const char* msg = ::gzerror(in, &zerr);
      if (zerr != Z_OK)
        return bail(Error{ErrorKind::Invalid, fmt::format("gzip: {}", msg && *msg ? msg : "read error")});
      break;
    }
    // The cap is checked before the write, so the .part file never grows past maxBytes.
    if (written + n > maxBytes) {
      return bail(Error{ErrorKind::Invalid,
                        fmt::format("gzip: the unpacked file is larger than {} MiB", maxBytes / 1048576)});
    }
    if (auto st = writeAll(out->get(), std::string_view(buf.data(), static_cast<size_t>(n)), utf8Path(part));
        !st)
      return bail(st.error());
    written += n;
  }
  // Syncs before the rename so the data reaches the disk before the file takes the target's name.
  if (auto st = syncFile(out->get(), utf8Path(part)); !st) return bail(st.error());
  if (auto st = out->close(utf8Path(part)); !st) return bail(st.error());
  // Replaces an existing file on Windows too, where rename(3) refuses to.
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec)
    return bail(Error{ErrorKind::Io,
                      fmt::format("rename {} {}: {}", utf8Path(part), utf8Path(target), errorText(ec)),
                      errorText(ec)});
  return {};
}

Result<fs::path> Updater::updateDir() const {
  auto dir = env_.configDir();
  if (!dir) return dir;
  return *dir / "update";
}

// Every failure, whether a missing folder, unreadable or invalid JSON, no version or bin, or a bin
// that is absent, gives nothing.
std::optional<UpdateInfo> Updater::readPending() const {
  auto dir = updateDir();
  if (!dir) return std::nullopt;
  auto text = readFile(*dir / "pending.json");
  if (!text) return std::nullopt;
  auto j = parseJson(*text);
  if (!j) return std::nullopt;
  UpdateInfo u;
  if (!fromJson(*j, u) || u.V.empty() || u.Bin.empty()) return std::nullopt;
  std::error_code ec;
  // An error while checking counts as the file not existing.
  if (!fs::exists(pathFromUtf8(u.Bin), ec)) return std::nullopt;
  return u;
}

// Removes download.gz, unpacked executables and pending.json together.
void Updater::clearPending() const {
  auto dir = updateDir();
  if (!dir) return;
  std::error_code ec;
  fs::remove_all(*dir, ec);
}

Status Updater::canReplaceSelf() const {
  auto exe = env_.exePath();
  if (!exe) return std::unexpected(exe.error());
  if (utf8Path(*exe).find("/AppTranslocation/") != std::string::npos) {
    return fail(
        ErrorKind::Unavailable,
        "to get updates automatically, move Glimmerband into your Applications folder and open it from "
        "there");
  }
  fs::path dir = exe->parent_path();
  // The random suffix plus O_EXCL makes the probe create a new file rather than open an existing
  // one.
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  fs::path probe = dir / fmt::format(".qx-write-test-{}", r);
  auto fd = openFile(probe, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) {
    return fail(ErrorKind::Unavailable,
                "Glimmerband can't update itself in {}. Move the Glimmerband folder to {} to get updates "
                "automatically",
                utf8Path(dir), platform::updatableFolderName());
  }
  fd->reset();
  std::error_code ignored;
  fs::remove(probe, ignored);
  return {};
}

Status Updater::fetchUpdate(std::string_view offerText) {
  // The signature is checked before anything in the offer is parsed.
  auto payload = verifySigned(kUpdateOfferTag, offerText, env_.publicKey);
  if (!payload) return failFrom(payload.error(), "the update offer was {}", payload.error().message);
  auto j = parseJson(*payload);
  if (!j) return std::unexpected(j.error());
  UpdateInfo offer;
  if (auto st = fromJson(*j, offer); !st) return st;
  // The version names the unpacked file, so it may not lead out of the
  // update folder.
  bool plainName = offer.V.find_first_of("/\\") == std::string::npos;
  // These offers are skipped with success and no feed change. Example: offer "1.5" while running
  // "1.5.0" compares equal and is ignored.
  if (verCmp(offer.V, env_.version) <= 0 || offer.Platform != env_.platform || offer.SHA.size() != 64 ||
      offer.Size <= 0 || !plainName) {
    return {};
  }

  // A download already running makes this one return success at once. adopt_lock hands the held
  // mutex to the guard, which releases it on every return.
  if (!updateMu_.try_lock()) return {};
  MutexLock lock(updateMu_, std::adopt_lock);

  // The same version is already unpacked, so the feed is just marked ready and nothing is
  // downloaded.
  if (auto pending = readPending(); pending && pending->V == offer.V) {
    feed_.setFeed([&](FeedStatus& s) {
      s.Update = *pending;
      s.UpdateReady = true;
      s.UpdateError.clear();
    });
    return {};
  }
  feed_.setFeed([&](FeedStatus& s) {
    s.Update = offer;
    s.UpdateReady = false;
    s.UpdatePct = 0;
    s.UpdateError.clear();
  });
  // Runs after the feed shows the offer, and its error goes back to the caller.
  if (auto st = canReplaceSelf(); !st) return st;
  logf("step", "Downloading Glimmerband {} ({})…", offer.V,
       fmt::format("{:.1f} MB", static_cast<double>(offer.Size) / 1048576));

  auto dir = updateDir();
  if (!dir) return std::unexpected(dir.error());
  // Deletes any earlier pending update or partial download before the folder is recreated.
  clearPending();
  if (auto st = makeDirs(*dir); !st) return st;

  // The body goes at once into the file, the digest and the progress, and
  // stops one byte past the signed size: enough to tell that it is too long.
  fs::path download = *dir / "download.gz";
  Fd fd;
  std::optional<Error> fileError;
  std::string errorBody;
  int64_t got = 0;
  // Example: Size 1000 accepts at most 1001 bytes. The extra byte makes got ≠ Size, which is
  // rejected below.
  int64_t limit = offer.Size + 1;
  Sha256 digest;
  ProgressWriter progress{.total = offer.Size, .report = [this](double f) {
                            feed_.setFeed([f](FeedStatus& s) { s.UpdatePct = f; });
                          }};
  // The file is opened on the first 200 chunk. A failure is kept in fileError, since the sink can
  // only return false.
  auto openDownload = [&]() -> bool {
    auto opened = openFile(download, O_WRONLY | O_CREAT | O_TRUNC);
    if (!opened) fileError = opened.error();
    if (opened) fd = std::move(*opened);
    return bool(fd);
  };
  BodySink sink = [&](int status, std::string_view chunk) -> bool {
    if (status != 200) {
      // Keeps at most 64 KiB of an error body. Example: with 65000 bytes kept, a 1000-byte chunk
      // adds 536, then the sink stops.
      errorBody.append(chunk.substr(0, 65536 - std::min<size_t>(errorBody.size(), 65536)));
      return errorBody.size() < 65536;
    }
    if (!fd && !openDownload()) return false;
    // limit − got is at least 1 here, because the sink stops once got reaches limit.
    chunk = chunk.substr(0, static_cast<size_t>(limit - got));
    if (auto st = writeAll(fd.get(), chunk, utf8Path(download)); !st) {
      fileError = st.error();
      return false;
    }
    digest.add(chunk);
    progress.write(chunk.size());
    got += static_cast<int64_t>(chunk.size());
    return got < limit;
  };
  Json request{{"platform", offer.Platform}, {"v", offer.V}};
  auto reply = feed_.serverPostTo("/api/update/file", request.dump(), 1800, sink);
  if (!reply) {
    fd.reset();
    logf("warn", "Update download failed: {}", reply.error().message);
    return failFrom(reply.error(), "couldn't download the update. It will try again later");
  }
  // Prefers the server's JSON "error" text and falls back to the status line.
  if (reply->status != 200) {
    std::string text;
    if (auto body = parseJson(errorBody); body && body->is_object()) (void)readField(*body, "error", text);
    return fail(ErrorKind::Unavailable, "couldn't download the update: {}",
                text.empty() ? reply->statusLine : text);
  }
  // A 200 reply with an empty body never ran the sink. This opens the (empty) file so the size
  // check below rejects it.
  if (!fd && !fileError && !openDownload()) return std::unexpected(*fileError);
  // A close error is kept only when no earlier file error exists, so the first error wins.
  if (auto st = fd.close(utf8Path(download)); !st && !fileError) fileError = st.error();
  if (fileError) return std::unexpected(*fileError);
  // A body that breaks off after the headers arrives here as readError.
  if (!reply->readError.empty())
    return std::unexpected(
        Error{ErrorKind::Io, "the download was cut off. It will try again later", reply->readError});

  std::error_code ec;
  // hex runs only when the size matches. Either mismatch deletes the download.
  if (got != offer.Size || digest.hex() != offer.SHA) {
    fs::remove(download, ec);
    return fail(ErrorKind::Invalid,
                "the downloaded update didn't match what the server signed, so it wasn't used");
  }
  // V contains no path separators (checked above), so this name stays inside the update folder.
  fs::path bin = *dir / fmt::format("{}-{}{}", kProduct, offer.V, platform::exeSuffix());
  if (auto st = gunzipTo(download, bin); !st)
    return failFrom(st.error(), "couldn't unpack the update: {}", st.error().message);
  fs::remove(download, ec);
  // readPending later accepts this record only while the file named by Bin exists.
  UpdateInfo record = offer;
  record.Bin = utf8Path(bin);
  if (auto st = writeFileAtomic(*dir / "pending.json", toJson(record).dump(1)); !st) return st;
  logf("ok",
       "Glimmerband {} is downloaded. It installs the next time Glimmerband starts, or click Restart at the "
       "top "
       "of the page.",
       offer.V);
  feed_.setFeed([&](FeedStatus& s) {
    s.Update = record;
    s.UpdateReady = true;
    s.UpdatePct = 1;
  });
  return {};
}

}  // namespace gb
