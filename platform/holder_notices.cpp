// Notices run under the observers' lock: they only post their work, so a removal waits at most
// for a few posts.
#include "platform/holder_notices.h"

namespace tern {

HolderNotices::Token HolderNotices::add(std::function<void()> appeared) {
    MutexLock lock(mutex_);
    const Token token = next_++;
    observers_[token] = std::move(appeared);
    return token;
}

void HolderNotices::remove(Token token) {
    MutexLock lock(mutex_);
    observers_.erase(token);
}

void HolderNotices::notify() {
    MutexLock lock(mutex_);
    for (const auto& [token, fn] : observers_)
        fn();
}

}  // namespace tern
