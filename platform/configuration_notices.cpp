// Notices run with a copy of the observers, taken under the lock and called without it.
#include "platform/configuration_notices.h"

#include <vector>

namespace tern {

ConfigurationNotices::Token ConfigurationNotices::add(std::function<void()> changed) {
    MutexLock lock(mutex_);
    const Token token = next_++;
    observers_[token] = std::move(changed);
    return token;
}

void ConfigurationNotices::remove(Token token) {
    {
        MutexLock lock(mutex_);
        observers_.erase(token);
    }
    // A notice already running holds a copy: wait for it, unless we are that notice.
    if (!queue_.isCurrent()) queue_.sync([] {});
}

void ConfigurationNotices::clear() {
    {
        MutexLock lock(mutex_);
        observers_.clear();
    }
    if (!queue_.isCurrent()) queue_.sync([] {});
}

void ConfigurationNotices::notify() {
    if (pending_.exchange(true)) return;
    queue_.async([this] {
        pending_ = false;
        std::vector<std::function<void()>> observers;
        {
            MutexLock lock(mutex_);
            for (const auto& [token, fn] : observers_)
                observers.push_back(fn);
        }
        for (auto& fn : observers)
            fn();
    });
}

}  // namespace tern
