/*
 * Implements the service client on libcurl. `postOnce` makes one POST, either capping the body or
 * streaming it to a sink. `Feed::post` tries each base URL with the last one that answered moved
 * to the front, and `postServer` turns replies into JSON or errors. `checkFeed` sends the cached
 * venue revision, records the check, then applies a venue list and hands an update offer to the
 * handler; `startLoop` repeats it on a detached thread. Feed state changes only through `setFeed`
 * under `feedMu_`, and `feedSnapshot` copies it.
 */
#include "service/feed.h"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "catalogue/saved.h"
#include "catalogue/screen.h"
#include "jobs/job_state.h"
#include "log/log.h"
#include "platform/platform.h"
#include "util/build_config.h"
#include "util/text.h"

namespace gb {

namespace {

constexpr const char* kNoAddress = "this version has no service address configured";
constexpr const char* kUnreachable = "couldn't reach the Glimmerband service; check the internet connection";

// Per-transfer state shared by both curl callbacks through WRITEDATA and HEADERDATA; it lives on
// `postOnce`'s stack while `curl_easy_perform` runs.
struct Exchange {
  CURL* curl = nullptr;
  size_t limit = 0;
  const BodySink* sink = nullptr;
  bool stopped = false;  // the sink wanted no more
  HttpReply reply;
};

// With a sink, each chunk goes to it along with the current status and nothing is kept. Returning
// 0, fewer bytes than given, makes curl abort the transfer, and `stopped` tells `postOnce` that
// this was wanted.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->sink) {
    long status = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
    if ((*ex->sink)(static_cast<int>(status), std::string_view(data, len))) return len;
    ex->stopped = true;
    return 0;  // ends the transfer
  }
  // A longer body is cut at the limit; the rest is read and dropped.
  if (ex->reply.body.size() < ex->limit)
    ex->reply.body.append(data, std::min(len, ex->limit - ex->reply.body.size()));
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // The status line of the last response (after redirects) wins.
  if (line.starts_with("HTTP/")) {
    // Header lines arrive with their line ending, hence the trim: "HTTP/1.1 503 Service
    // Unavailable\r\n" leaves "503 Service Unavailable".
    line = trimSpace(line);
    size_t sp = line.find(' ');
    ex->reply.statusLine =
        sp == std::string_view::npos ? std::string() : std::string(trimSpace(line.substr(sp)));
  }
  return size * n;
}

Result<HttpReply> postOnce(const std::string& url, const std::string& body, size_t limit, long timeoutSecs,
                           const BodySink* sink) {
  // `curl_global_init` must not run concurrently, so `call_once` runs it a single time even when
  // requests start on several threads.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return fail(ErrorKind::Internal, "can't start an HTTP request");
  Exchange ex;
  ex.curl = curl;
  ex.limit = limit;
  ex.sink = sink;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // POSTFIELDS keeps only the pointer, so `body` must stay alive until perform returns; the size
  // is given so curl does not measure the data itself.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSecs);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Redirects may not lead anywhere but http(s), and a POST stays a POST.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which matters for requests made off the main
  // thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Read before cleanup; 0 means no HTTP reply arrived at all, which the check below treats as a
  // connection failure.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Once a reply has begun, a failure is the body's, not the connection's.
  if (rc != CURLE_OK && status == 0)
    return failBecause(rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::TimedOut : ErrorKind::Unavailable,
                       fmt::format("Post {}", gb::quoted(url)), curl_easy_strerror(rc));
  // A sink that stopped the read made curl fail on purpose, so no `readError` is recorded then.
  if (rc != CURLE_OK && !ex.stopped) ex.reply.readError = curl_easy_strerror(rc);
  ex.reply.status = static_cast<int>(status);
  // A reply whose status line gave nothing still gets one, such as "200".
  if (ex.reply.statusLine.empty()) ex.reply.statusLine = std::to_string(status);
  return ex.reply;
}

std::string hostName() {
  char buf[256] = {};
  // The zeroed buffer and `sizeof buf - 1` keep the last byte a terminator even if a long name is
  // cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

// Empty texts and zero numbers are left out; version, revisions and `updateReady` are always sent.
Json toJson(const FeedStatus& s) {
  Json j;
  j["version"] = s.Version;
  j["screensRev"] = s.ScreensRev;
  j["venuesRev"] = s.VenuesRev;
  if (!s.VenueNote.empty()) j["venueNote"] = s.VenueNote;
  if (s.VenueNoteAt != 0) j["venueNoteAt"] = s.VenueNoteAt;
  if (s.Update) j["update"] = toJson(*s.Update);
  j["updateReady"] = s.UpdateReady;
  if (s.UpdatePct != 0) j["updatePct"] = jsonNumber(s.UpdatePct);
  if (!s.UpdateError.empty()) j["updateError"] = s.UpdateError;
  if (!s.Updated.empty()) j["updated"] = s.Updated;
  if (s.Checked != 0) j["checked"] = s.Checked;
  if (!s.CheckError.empty()) j["checkError"] = s.CheckError;
  return j;
}

std::vector<std::string> Feed::bases() const { return splitBases(config_.bases); }

std::vector<std::string> splitBases(std::string_view rest) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view b = trimSpace(rest.substr(0, comma));
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    if (!b.empty()) out.emplace_back(b);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Result<HttpReply> Feed::serverPost(std::string_view path, const std::string& body, size_t limit,
                                   long timeoutSecs) {
  return post(bases(), path, body, limit, timeoutSecs, nullptr);
}

Result<HttpReply> Feed::serverPostTo(std::string_view path, const std::string& body, long timeoutSecs,
                                     const BodySink& sink) {
  std::vector<std::string> list = bases();
  // Update files come from `updateBases` when it is set. The limit passed is 0 because the sink
  // takes the body.
  if (!config_.updateBases.empty()) list = splitBases(config_.updateBases);
  return post(std::move(list), path, body, 0, timeoutSecs, &sink);
}

Result<HttpReply> Feed::post(std::vector<std::string> list, std::string_view path, const std::string& body,
                             size_t limit, long timeoutSecs, const BodySink* sink) {
  if (list.empty()) return fail(ErrorKind::Unavailable, kNoAddress);
  {
    MutexLock lock(baseMu_);
    // Swaps the base that last answered with the first entry; the rest keep their order.
    for (size_t i = 1; i < list.size(); ++i) {
      if (list[i] == preferred_) std::swap(list[0], list[i]);
    }
  }
  Error last;
  // Any HTTP reply, even an error status, ends the loop; only a transport failure moves on to the
  // next base.
  for (const std::string& base : list) {
    auto r = postOnce(base + std::string(path), body, limit, timeoutSecs, sink);
    if (!r) {
      last = r.error();
      continue;
    }
    MutexLock lock(baseMu_);
    preferred_ = base;
    return r;
  }
  return std::unexpected(last);
}

Result<Json> Feed::postServer(std::string_view path, const Json& request, size_t limit) {
  // Checked here too, so a missing address reports `kNoAddress` rather than the can't-reach
  // advice.
  if (bases().empty()) return fail(ErrorKind::Unavailable, kNoAddress);
  auto r = serverPost(path, request.dump(), limit);
  if (!r) {
    // The page gets the plain advice; the log keeps curl's own reason (a DNS
    // or TLS failure reads nothing like a dropped connection).
    logf("warn", "Couldn't reach the Glimmerband service: {}", r.error().message);
    return failFrom(r.error(), "{}", kUnreachable);
  }
  auto body = parseJson(r->body);
  // A non-empty "error" field in the reply wins over the status, so a failing status that carries
  // an error text reports that text.
  if (body && body->is_object()) {
    std::string err;
    if (readField(*body, "error", err) && !err.empty()) return fail(err);
  }
  if (r->status != 200)
    return fail(ErrorKind::Unavailable, "the Glimmerband service answered {}", r->statusLine);
  // A 200 reply whose body is not JSON fails with the parse error.
  if (!body) return std::unexpected(body.error());
  return *body;
}

Status Feed::checkFeed() {
  int rev = 0;
  if (auto cached = screens_.cachedVenues(config_.publicKey)) rev = cached->Rev;
  Json request = {
      {"app", build::kVersion}, {"platform", platform::platformTag()}, {"venues", std::to_string(rev)}};
  // Replies longer than 4194304 bytes are cut, which makes the JSON parse fail.
  auto reply = postServer("/api/feed", request, 4194304);
  // Recorded before the reply is checked, so a failed check shows its error and a successful one
  // clears the previous error.
  setFeed([&](FeedStatus& s) {
    s.Checked = nowMillis();
    s.CheckError = reply ? "" : upperFirst(reply.error().message);
  });
  if (!reply) return std::unexpected(reply.error());

  std::string venues, update;
  // If either field cannot be read, the whole reply is rejected before anything is applied.
  if (!readField(*reply, "venues", venues) || !readField(*reply, "update", update)) {
    return fail(ErrorKind::Invalid, "json: cannot unmarshal the feed reply");
  }
  if (!venues.empty()) {
    auto applied = screens_.applyVenues(
        venues,
        [this](const VenuesApplied& a) {
          // Each applied list bumps `ScreensRev` and records its revision; a note is stored with
          // the time it arrived.
          setFeed([&](FeedStatus& s) {
            s.ScreensRev++;
            s.VenuesRev = a.Rev;
            if (!a.Note.empty()) {
              s.VenueNote = a.Note;
              s.VenueNoteAt = nowMillis();
            }
          });
        },
        config_.publicKey);
    if (!applied) logf("warn", "The venue list from the server wasn't used: {}", applied.error().message);
  }
  // With no handler set, offers are dropped without a message.
  if (!update.empty() && updateHandler_) {
    if (auto st = updateHandler_(update); !st) {
      logf("warn", "Update: {}", st.error().message);
      setFeed([&](FeedStatus& s) { s.UpdateError = upperFirst(st.error().message); });
    }
  }
  return {};
}

void Feed::setUpdateHandler(std::function<Status(std::string_view)> handler) {
  updateHandler_ = std::move(handler);
}

void Feed::startLoop() {
  if (config_.publicKey.empty()) return;
  // The detached thread never ends, so the Feed must stay alive for the rest of the process.
  std::thread([this] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (;;) {
      if (auto st = checkFeed(); !st)
        logf("warn", "Couldn't check for venue and app updates: {}", st.error().message);
      std::this_thread::sleep_for(std::chrono::hours(6));
    }
  }).detach();
}

Result<Json> Feed::suggest(std::string_view body) {
  auto j = parseJson(body);
  if (!j) return std::unexpected(j.error());
  Screen screen;
  std::string note;
  if (const Json* s = member(*j, "screen")) {
    if (auto st = fromJson(*s, screen); !st) return std::unexpected(st.error());
  }
  if (auto st = readField(*j, "note", note); !st) return std::unexpected(st.error());
  // Reset before sending, whatever the page sent.
  screen.On = false;
  screen.Slot = 0;
  Json request = {
      {"computer", hostName()}, {"app", build::kVersion}, {"screen", toJson(screen)}, {"note", note}};
  if (auto r = postServer("/api/suggest", request, 65536); !r)
    return failFrom(r.error(), "{}", upperFirst(r.error().message));
  std::string label = screen.Label();
  logf("ok", "Sent {} ({} × {}) to Dovrin as a suggested preset", label.empty() ? "a custom size" : label,
       screen.W, screen.H);
  return Json{{"ok", true}};
}

void Feed::setFeed(const std::function<void(FeedStatus&)>& change) {
  MutexLock lock(feedMu_);
  change(status_);
}

FeedStatus Feed::feedSnapshot() const {
  MutexLock lock(feedMu_);
  FeedStatus copy = status_;
  copy.Version = build::kVersion;
  // Cleared in the copy only; `status_` keeps the path.
  if (copy.Update) copy.Update->Bin.clear();
  return copy;
}

ServiceConfig Feed::buildConfig() {
  return ServiceConfig{build::kFeedUrl, build::kPublicKey, build::kUpdateUrl};
}

}  // namespace gb
