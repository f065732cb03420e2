#include "ui/SiteRefusals.h"

#include <algorithm>

namespace kx {

void SiteRefusals::NoteCancelled(std::string_view site, Clock::time_point now) {
  const std::lock_guard lock(mMutex);
  auto cancels = mCancels.find(site);
  if (cancels == mCancels.end()) cancels = mCancels.emplace(std::string(site), std::deque<Clock::time_point>{}).first;
  auto& times = cancels->second;
  times.push_back(now);
  while (!times.empty() && now - times.front() > kCancelWindow) times.pop_front();
  while (times.size() > kCancelsBeforeOffer) times.pop_front();
}

bool SiteRefusals::OffersRefusal(std::string_view site, Clock::time_point now) const {
  const std::lock_guard lock(mMutex);
  const auto cancels = mCancels.find(site);
  if (cancels == mCancels.end()) return false;
  const auto recent = std::count_if(cancels->second.begin(), cancels->second.end(),
                                    [&](Clock::time_point at) { return now - at <= kCancelWindow; });
  return static_cast<std::size_t>(recent) >= kCancelsBeforeOffer;
}

void SiteRefusals::Refuse(std::string_view site) {
  const std::lock_guard lock(mMutex);
  mRefused.emplace(site);
}

bool SiteRefusals::IsRefused(std::string_view site) const {
  const std::lock_guard lock(mMutex);
  return mRefused.find(site) != mRefused.end();
}

std::vector<std::string> SiteRefusals::Refused() const {
  const std::lock_guard lock(mMutex);
  return {mRefused.begin(), mRefused.end()};
}

void SiteRefusals::Allow(std::string_view site) {
  const std::lock_guard lock(mMutex);
  if (const auto refused = mRefused.find(site); refused != mRefused.end()) mRefused.erase(refused);
  if (const auto cancels = mCancels.find(site); cancels != mCancels.end()) mCancels.erase(cancels);
}

void SiteRefusals::AllowAll() {
  const std::lock_guard lock(mMutex);
  mRefused.clear();
  mCancels.clear();
}

}  // namespace kx
