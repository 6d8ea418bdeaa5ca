// The client of the maker's service: the transport shared by every request
// (a list of base URLs tried in turn, the last one that answered first), the
// feed check and its background loop, the feed state the page polls, and
// preset suggestions.
//
// Locks: the feed lock guards the feed state and is taken after the screen
// store's; the preferred base has its own small lock. Neither is held during
// a request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/update_info.h"
#include "util/json.h"
#include "util/result.h"
#include "util/thread_safety.h"

namespace gb {

// The feed state as the page sees it.
struct FeedStatus {
  std::string Version;
  int64_t ScreensRev = 0;  // venue lists applied in this process
  int VenuesRev = 0;       // revision of the list applied last
  std::string VenueNote;   // "Venue list updated: ..."
  int64_t VenueNoteAt = 0;
  std::optional<UpdateInfo> Update;  // the offer being downloaded or ready
  bool UpdateReady = false;
  double UpdatePct = 0;
  std::string UpdateError;
  std::string Updated;  // the version this process was updated from
  int64_t Checked = 0;  // last feed check, ms since the epoch
  std::string CheckError;
};

Json toJson(const FeedStatus& s);

// Where the service is and how its messages are checked; from the build,
// or a test's own.
struct ServiceConfig {
  std::string bases;          // comma-separated base URLs
  std::string publicKey;      // Ed25519 key for signed envelopes; empty = feed off
  std::string updateBases{};  // where update files come from; empty = bases
};

struct HttpReply {
  int status = 0;
  std::string statusLine;  // "503 Service Unavailable"
  std::string body;        // at most the requested limit
  // Reading the body failed after the reply had begun (connection lost,
  // time limit): what arrived before is kept.
  std::string readError;
};

// Takes the reply body as it arrives, with the reply's status; returns false
// to stop reading (not an error).
using BodySink = std::function<bool(int status, std::string_view chunk)>;

// A comma-separated list of base URLs: entries trimmed of blanks and
// trailing "/", empty ones dropped.
std::vector<std::string> splitBases(std::string_view list);

class ScreenStore;

class Feed {
 public:
  // Venue lists are applied to `screens`, which must outlive the feed.
  Feed(ServiceConfig config, ScreenStore& screens) : config_(std::move(config)), screens_(screens) {}

  // From the build's settings.
  static ServiceConfig buildConfig();

  // The base URLs: entries trimmed of blanks and trailing "/", empty ones
  // dropped.
  std::vector<std::string> bases() const;

  // POSTs `body` to each base + `path` in turn, the last base that answered
  // first, until one gives any HTTP reply; the last transport error when
  // none does. Reads at most `limit` bytes of the reply. `timeoutSecs`
  // bounds the whole exchange.
  Result<HttpReply> serverPost(std::string_view path, const std::string& body, size_t limit,
                               long timeoutSecs = 30);
  // The same for an update file: the update bases, the body handed to
  // `sink` instead of kept.
  Result<HttpReply> serverPostTo(std::string_view path, const std::string& body, long timeoutSecs,
                                 const BodySink& sink);

  // Sends `request` as JSON and returns the JSON reply, failing with the
  // service's own "error" text, a status line, or "can't reach" message.
  Result<Json> postServer(std::string_view path, const Json& request, size_t limit);

  // Asks the service for a new venue list and update offer; applies a venue
  // list. Records Checked and CheckError either way.
  Status checkFeed() EXCLUDES(feedMu_, baseMu_);

  // Takes the update offers of feed replies; without one they are ignored.
  void setUpdateHandler(std::function<Status(std::string_view offer)> handler);

  // Runs checkFeed 3 s after the call and then every 6 hours, on a thread of
  // its own; does nothing when the config has no public key.
  void startLoop();

  // /api/suggest: {"screen", "note"} → {"ok": true}.
  Result<Json> suggest(std::string_view body);

  // Applies a change to the feed state under the feed lock.
  void setFeed(const std::function<void(FeedStatus&)>& change) EXCLUDES(feedMu_);
  // A copy of the feed state for the page: the running version filled in,
  // the local path of a downloaded update left out.
  FeedStatus feedSnapshot() const EXCLUDES(feedMu_);
  // True when the build names a service that suggestions can be sent to.
  bool canSuggest() const { return !splitBases(config_.bases).empty(); }

 private:
  Result<HttpReply> post(std::vector<std::string> list, std::string_view path, const std::string& body,
                         size_t limit, long timeoutSecs, const BodySink* sink) EXCLUDES(baseMu_);

  const ServiceConfig config_;
  ScreenStore& screens_;
  std::function<Status(std::string_view)> updateHandler_;  // set before the first check
  Mutex baseMu_;
  std::string preferred_ GUARDED_BY(baseMu_);
  mutable Mutex feedMu_;
  FeedStatus status_ GUARDED_BY(feedMu_);
};

}  // namespace gb
