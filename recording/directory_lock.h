// An advisory lock on a recording directory, so that a recovery never works on a directory that
// a live recorder is still writing.
#pragma once

#include "platform/private_file.h"

namespace tern {

class DirectoryLock {
  public:
    // Tries to take the lock without waiting; `held` says whether it did. The lock belongs to
    // the directory's open descriptor: it lasts as long as the directory stays open, also past
    // this object, so that writers still flushing into it keep it locked.
    explicit DirectoryLock(DirectoryRef dir);

    bool held() const { return held_; }

  private:
    DirectoryRef dir_;
    bool held_ = false;
};

}  // namespace tern
