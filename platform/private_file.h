// Private files inside a recording's directory: created under a fresh temporary name that no
// link or planted file can redirect, mode 0600 whatever the umask, and renamed into place once
// complete. A recording of a call is private, and its directory may hold what others planted.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tern {

// A file descriptor that closes on drop.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now; false when the close (the last chance to see a write error) failed.
    bool close();

  private:
    int fd_ = -1;
};

// The final name is taken by something that is not a regular file (a link, a FIFO, a
// directory): it is never written through nor replaced.
class NameTaken : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A new file being written in `dir` under a temporary name, to become `dir`/`name`.
class PrivateFile {
  public:
    // Creates `dir`/.`name`.XXXXXX with O_CREAT | O_EXCL | O_NOFOLLOW, open for reading and
    // writing, mode 0600. Throws std::system_error with the path in its description.
    static PrivateFile create(const std::filesystem::path& dir, const std::string& name);

    PrivateFile(PrivateFile&&) noexcept = default;
    PrivateFile& operator=(PrivateFile&&) noexcept = default;
    // An uncommitted file is removed.
    ~PrivateFile();

    int fd() const { return fd_.get(); }
    const std::filesystem::path& finalPath() const { return finalPath_; }

    // Syncs the data (when `durable`), closes the file and renames it to its final name,
    // replacing a regular file there. Throws NameTaken when the name is something else, and
    // std::system_error on a failed sync, close or rename; the temporary file is removed then.
    void commit(bool durable = true);

  private:
    PrivateFile() = default;

    UniqueFd dir_;  // the directory, so that a renamed or swapped path cannot redirect us
    UniqueFd fd_;
    std::string tempName_;
    std::string name_;
    std::filesystem::path finalPath_;
};

// Creates `dir` and every missing parent with mode 0700 whatever the umask; an existing
// directory keeps its mode. Throws std::system_error.
void createPrivateDirectories(const std::filesystem::path& dir);

}  // namespace tern
