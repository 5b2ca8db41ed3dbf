/*
 * Limits repeated actions per key, with the caller supplying the clock. Backoff makes the wait
 * grow with each failure: Fail records one and Wait reports the time left. SendWindow counts uses
 * in a fixed window that starts at a key's first use. Both call MakeRoom before adding a key.
 */
#include "host/identity/throttle.hpp"

#include <algorithm>

namespace host::identity {
namespace {

// Frees room for one more key: first the forgotten ones, then the stalest.
template <class Map, class Stale, class Age>
void MakeRoom(Map& keys, size_t max_keys, Stale stale, Age age) {
  if (keys.size() < max_keys) return;
  for (auto it = keys.begin(); it != keys.end();) it = stale(it->second) ? keys.erase(it) : std::next(it);
  // The empty check covers a max_keys of 0, where there is no oldest entry to erase.
  if (keys.size() < max_keys || keys.empty()) return;
  auto oldest = std::min_element(keys.begin(), keys.end(),
                                 [&](const auto& a, const auto& b) { return age(a.second) < age(b.second); });
  keys.erase(oldest);
}

}  // namespace

int64_t Backoff::Delay(int failures) const {
  int over = failures - policy_.free_failures;
  if (over <= 0) return 0;
  int64_t d = policy_.first_delay;
  // With 3 free failures, a first delay of 2 and a cap of 10, failures 4 to 7 give 2, 4, 8 and 10.
  for (int i = 1; i < over && d < policy_.max_delay; ++i) d *= 2;
  return std::min(d, policy_.max_delay);
}

int64_t Backoff::Wait(const std::string& key, int64_t now) const {
  auto it = keys_.find(key);
  if (it == keys_.end() || now - it->second.last >= policy_.window) return 0;
  return std::max<int64_t>(0, it->second.last + Delay(it->second.failures) - now);
}

void Backoff::Fail(const std::string& key, int64_t now) {
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    MakeRoom(keys_, policy_.max_keys, [&](const Entry& e) { return now - e.last >= policy_.window; },
             [](const Entry& e) { return e.last; });
    it = keys_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  if (now - e.last >= policy_.window) e.failures = 0;
  // The count stops where the delay is capped: nothing more to remember.
  if (Delay(e.failures) < policy_.max_delay) ++e.failures;
  e.last = now;
}

int64_t SendWindow::Take(const std::string& key, int64_t now) {
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    MakeRoom(keys_, policy_.max_keys, [&](const Entry& e) { return now - e.start >= policy_.window; },
             [](const Entry& e) { return e.start; });
    it = keys_.emplace(key, Entry{now, 0}).first;
  }
  Entry& e = it->second;
  if (now - e.start >= policy_.window) e = Entry{now, 0};
  // A refusal is not counted and returns at least 1, since 0 means granted.
  if (e.sent >= policy_.per_window) return std::max<int64_t>(1, e.start + policy_.window - now);
  ++e.sent;
  return 0;
}

}  // namespace host::identity
