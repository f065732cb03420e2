#pragma once
// Sites whose dialogs a person keeps cancelling, and the sites the person chose to refuse. After
// three dialogs of one site cancelled within a minute, that site's next dialog offers "Refuse this
// site until the agent restarts" beside Cancel; a refused site's requests are answered as
// cancelled at once, with no dialog, until the tray menu allows the site again or the agent ends.
//
// Threads: the action thread notes cancels and refusals and asks before each request and
// dialog; the tray's menu (GUI thread) lists and clears the refused sites. Every member locks.
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

class SiteRefusals {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCancelsBeforeOffer = 3;
  static constexpr std::chrono::seconds kCancelWindow{60};

  // A dialog of `site` ended cancelled (or closed unconfirmed) at `now`.
  void NoteCancelled(std::string_view site, Clock::time_point now = Clock::now());
  // Whether the next dialog of `site` offers to refuse it: three cancels within the last minute.
  bool OffersRefusal(std::string_view site, Clock::time_point now = Clock::now()) const;
  // The person chose to refuse `site`.
  void Refuse(std::string_view site);
  bool IsRefused(std::string_view site) const;

  // The refused sites, in order of their names.
  std::vector<std::string> Refused() const;
  // Serves `site` again (and forgets its cancels); AllowAll for every site.
  void Allow(std::string_view site);
  void AllowAll();

 private:
  mutable std::mutex mMutex;
  std::map<std::string, std::deque<Clock::time_point>, std::less<>> mCancels;
  std::set<std::string, std::less<>> mRefused;
};

}  // namespace kx
