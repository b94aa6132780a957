// flock on the directory itself: released by the kernel when the process ends, however it ends.
#include "recording/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tern {

DirectoryLock::DirectoryLock(const Directory& dir) {
    // An open of its own: the lock belongs to one open file, and must not go when another
    // descriptor of the directory closes.
    const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tern
