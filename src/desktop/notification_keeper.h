#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>

namespace velmora::desktop {

// The system notifications still held for their click, oldest first. A notification is held
// until the server reports it closed; beyond `limit` the oldest is retired (taken off the screen
// and let go), so that a stream of messages while nobody looks (a server that never expires them
// while the user is idle) holds a bounded number, each still on screen still clickable.
template <class Handle>
class NotificationKeeper {
 public:
  using Retire = std::function<void(Handle)>;

  NotificationKeeper(std::size_t limit, Retire retire)
      : limit_(limit), retire_(std::move(retire)) {}

  // Holds `note`; retires the oldest beyond the limit.
  void keep(Handle note) {
    held_.push_back(note);
    while (held_.size() > limit_) {
      Handle oldest = held_.front();
      held_.pop_front();
      retire_(oldest);
    }
  }

  // The server closed `note`: true when it was held (and is no longer), so the caller lets go
  // of it; false when it was retired already.
  bool forget(Handle note) {
    const auto found = std::find(held_.begin(), held_.end(), note);
    if (found == held_.end()) return false;
    held_.erase(found);
    return true;
  }

  // The newest held notification that `matches`, now counted as the newest of all (it is shown
  // again in place); none when no held one matches.
  template <class Pred>
  std::optional<Handle> renew_newest(Pred matches) {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (!matches(*it)) continue;
      Handle found = *it;
      held_.erase(std::next(it).base());
      held_.push_back(found);
      return found;
    }
    return std::nullopt;
  }

  [[nodiscard]] bool holds(Handle note) const {
    return std::find(held_.begin(), held_.end(), note) != held_.end();
  }
  [[nodiscard]] std::size_t size() const { return held_.size(); }

 private:
  std::size_t limit_;
  Retire retire_;
  std::deque<Handle> held_;
};

}  // namespace velmora::desktop
