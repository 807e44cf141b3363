#pragma once

// The pictures the program fetched, kept in memory as their servers allow (Cache-Control,
// Expires, Age, and Last-Modified where the server gives no lifetime), so that a picture shown
// again while fresh is not asked for again, and one gone stale is asked for with its validators
// (ETag, Last-Modified): an answer "not modified" keeps the picture. Bounded in bytes; the
// picture used longest ago goes first. Safe to use from several threads. Free of GTK and WebKit.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/http/http_client.h"

namespace velmora::desktop {

// What a server's headers say of how long an answer stays fresh.
struct Freshness {
  bool storable = true;  // false: no-store
  // How long the answer is fresh from the moment it arrived; zero: it is asked for again at
  // every use (no-cache, a lifetime of 0, or none given and nothing to guess one from).
  std::chrono::seconds lifetime{0};
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;

  bool has_validators() const { return etag.has_value() || last_modified.has_value(); }
};

// Reads Cache-Control (no-store, no-cache, max-age), Age, Expires against Date (or `now` where
// the server sent no Date), and as a last resort a tenth of the time since Last-Modified (at
// most a day), as browsers do.
Freshness read_freshness(const HttpHeaders& headers, std::chrono::system_clock::time_point now);

// One kept answer: what was served and what was learnt of it.
template <typename Answer>
struct CachedPicture {
  Answer answer;
  Freshness freshness;
  std::chrono::steady_clock::time_point fresh_until;

  bool fresh(std::chrono::steady_clock::time_point now) const { return now < fresh_until; }
};

template <typename Answer>
class PictureCache {
 public:
  explicit PictureCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // The picture kept for `key`, fresh or stale, marked as the latest used.
  std::optional<CachedPicture<Answer>> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second.place);
    return it->second.picture;
  }

  // Keeps `answer` for `key` (of `bytes` bytes) as its headers allow; a picture that may not be
  // kept, or could never be used again (no lifetime and nothing to ask with), is dropped, and so
  // is what was kept for the key before.
  void store(const std::string& key, Answer answer, std::size_t bytes, const Freshness& freshness,
             std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    erase(key);
    const bool usable = freshness.lifetime.count() > 0 || freshness.has_validators();
    // One picture takes at most a quarter of the room, so that a few large ones do not push out
    // everything else.
    if (!freshness.storable || !usable || bytes > max_bytes_ / 4) return;
    while (bytes_ + bytes > max_bytes_ && !order_.empty()) erase(std::string(order_.back()));
    order_.push_front(key);
    entries_.emplace(key, Entry{{std::move(answer), freshness, now + freshness.lifetime},
                                bytes,
                                order_.begin()});
    bytes_ += bytes;
  }

  // A stale picture that its server said is still the same: fresh again for the lifetime the
  // new headers give.
  void refresh(const std::string& key, const Freshness& freshness,
               std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;
    if (!freshness.storable) {
      erase(key);
      return;
    }
    Freshness& kept = it->second.picture.freshness;
    kept.lifetime = freshness.lifetime;
    if (freshness.etag) kept.etag = freshness.etag;
    if (freshness.last_modified) kept.last_modified = freshness.last_modified;
    it->second.picture.fresh_until = now + freshness.lifetime;
  }

  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  struct Entry {
    CachedPicture<Answer> picture;
    std::size_t bytes = 0;
    std::list<std::string>::iterator place;
  };

  void erase(const std::string& key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;
    bytes_ -= it->second.bytes;
    order_.erase(it->second.place);
    entries_.erase(it);
  }

  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::list<std::string> order_;  // latest used first
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
};

}  // namespace velmora::desktop
