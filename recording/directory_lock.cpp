// flock on the directory itself: released by the kernel when the last descriptor of that open
// directory closes, however the process ends.
#include "recording/directory_lock.h"

#include <sys/file.h>

#include <utility>

namespace tern {

DirectoryLock::DirectoryLock(DirectoryRef dir) : dir_(std::move(dir)) {
    held_ = ::flock(dir_->fd(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace tern
