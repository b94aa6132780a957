// An advisory lock on a recording directory, so that a recovery never works on a directory that
// a live recorder is still writing.
#pragma once

#include "platform/private_file.h"

namespace tern {

class DirectoryLock {
  public:
    // Tries to take the lock without waiting; `held` says whether it did.
    explicit DirectoryLock(const Directory& dir);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace tern
