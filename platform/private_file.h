// Private files inside a recording's directory: created under a fresh temporary name that no
// link or planted file can redirect, mode 0600 whatever the umask, and renamed into place once
// complete. A recording of a call is private, and its directory may hold what others planted.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tern {

// Every byte written at `offset`, through interruptions and short writes; false when the disk
// refused some (how many went through in `written`).
bool pwriteAll(int fd, const void* data, size_t size, uint64_t offset, size_t* written = nullptr);
// Every byte read from `offset`; false when the file ends first or the read fails.
bool preadAll(int fd, void* data, size_t size, uint64_t offset);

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
    // Gives up ownership: the caller closes it.
    int release() { return std::exchange(fd_, -1); }
    // Closes now; false when the close (the last chance to see a write error) failed.
    bool close();

  private:
    int fd_ = -1;
};

// A directory opened once: every file of a recording is created, read, renamed and removed
// relative to it, so a rename of its path, or a link or another directory put in its place,
// never redirects a write outside it.
class Directory {
  public:
    // Opens an existing directory; a link as its last component is refused. Throws
    // std::system_error with the path in its description.
    static std::shared_ptr<const Directory> open(const std::filesystem::path& path);
    // The same; when it cannot be opened, a directory on which every file operation fails, for
    // callers that report each failed file instead.
    static std::shared_ptr<const Directory> tryOpen(const std::filesystem::path& path);

    int fd() const { return fd_.get(); }
    // The path it was opened by, for messages and events only: never opened again.
    const std::filesystem::path& path() const { return path_; }

  private:
    Directory(UniqueFd fd, std::filesystem::path path);
    UniqueFd fd_;
    std::filesystem::path path_;
};

using DirectoryRef = std::shared_ptr<const Directory>;

// A file by its directory and its name in it. An empty name is no file.
struct FileAt {
    DirectoryRef dir;
    std::string name;

    bool empty() const { return name.empty() || !dir; }
    // The path the parent knows it by, for messages and events.
    std::filesystem::path path() const {
        return dir ? dir->path() / name : std::filesystem::path(name);
    }
    std::string string() const { return path().string(); }
};

// The directory of `path` opened, and its last component as the name.
FileAt fileAt(const std::filesystem::path& path);

// Opens an existing regular file in `dir` without following a link or blocking on a FIFO;
// an invalid descriptor (errno set) when it cannot.
UniqueFd openRegularAt(const Directory& dir, const std::string& name, int flags = O_RDONLY);

// The names in the directory but "." and "..". Throws std::system_error.
std::vector<std::string> listDirectory(const Directory& dir);

// Removes a file of the directory; false (errno set) when it could not.
bool removeAt(const Directory& dir, const std::string& name);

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
    static PrivateFile create(const DirectoryRef& dir, const std::string& name);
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
    // Gives the file its final name only when nothing has that name yet, and hands over its
    // descriptor, still open for writing: a file that must never be seen half made (a header
    // first) appears whole or not at all. Throws std::system_error (EEXIST when the name is
    // taken); the temporary file is removed then.
    UniqueFd publish();

  private:
    PrivateFile() = default;

    DirectoryRef dir_;  // so that a renamed or swapped path cannot redirect us
    UniqueFd fd_;
    std::string tempName_;
    std::string name_;
    std::filesystem::path finalPath_;
};

// Creates `dir` and every missing parent with mode 0700 whatever the umask (an existing
// directory keeps its mode), taking the path as given: "a/b/../c" makes "a", "a/b" and "a/c",
// never a directory that the path does not name. Returns `dir` opened. Throws
// std::system_error.
DirectoryRef createPrivateDirectories(const std::filesystem::path& dir);

// The final name of a temporary file as `PrivateFile` names them ("." + name + "." + six
// letters or digits); none for any other name.
std::optional<std::string> temporaryTarget(const std::string& name);

}  // namespace tern
