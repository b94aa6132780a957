// Creation relative to an open directory descriptor with O_EXCL | O_NOFOLLOW: the kernel
// refuses any name that already exists, a link included, so nothing planted is ever opened.
#include "platform/private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

namespace tern {

// Writes files under temporary names beside their destination and renames them into place,
// reaching them through an open directory descriptor rather than repeated path lookups.
// Directory::open or createPrivateDirectories yields the shared Directory, PrivateFile::create
// makes the temporary file in it, the caller writes through fd(), and one call of commit or
// publish ends the temporary stage. A PrivateFile dropped before that unlinks its temporary name.
// UniqueFd carries ownership of descriptors between these steps. Failures are reported from errno,
// so it is saved ahead of cleanup calls that could change it.
bool pwriteAll(int fd, const void* data, size_t size, uint64_t offset, size_t* written) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Set on failure too: if 60 of 100 bytes go through and the next call fails, this is 60 and
    // the result is false.
    if (written) *written = done;
    return done == size;
}

bool preadAll(int fd, void* data, size_t size, uint64_t offset) {
    auto* p = static_cast<unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means end of file, which sets no errno; bytes read before it stay in the buffer.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

namespace {

std::system_error pathError(int err, const std::string& what, const std::filesystem::path& path) {
    return std::system_error(err, std::generic_category(), what + " " + path.string());
}

// Six letters and digits from the kernel's random source; the counter keeps names apart even
// when getrandom is unavailable.
std::string randomSuffix() {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<unsigned> counter{0};
    unsigned char bytes[6] = {};
    // GRND_NONBLOCK fails instead of waiting when the kernel's pool is not ready. A short result
    // counts as failure too, and the fallback overwrites all six bytes.
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        unsigned n = counter.fetch_add(1) ^ static_cast<unsigned>(::getpid());
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(n);
            n = n * 1103515245u + 12345u;
        }
    }
    std::string out;
    // The terminating zero is left out of the modulus, which makes it 62: byte 200 gives index 14,
    // the letter "o".
    for (unsigned char b : bytes)
        out.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
    return out;
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1, so its destructor does not close the descriptor now owned here.
UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test, assigning an object to itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool UniqueFd::close() {
    // Ownership is dropped before the call, so the destructor never closes the same number again,
    // even when close reports an error. An object without a descriptor counts as success.
    int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
}

Directory::Directory(UniqueFd fd, std::filesystem::path path)
    : fd_(std::move(fd)), path_(std::move(path)) {}

DirectoryRef Directory::open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw pathError(errno, "cannot open directory", path);
    return DirectoryRef(new Directory(std::move(fd), path));
}

// On failure the descriptor is kept as -1, with which the *at calls fail for relative names.
DirectoryRef Directory::tryOpen(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return DirectoryRef(new Directory(std::move(fd), path));
}

FileAt fileAt(const std::filesystem::path& path) {
    // "a/b" gives directory "a" and name "b"; a bare "b" is looked up in ".". A trailing slash, as
    // in "a/b/", gives directory "a/b" and an empty name.
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    return FileAt{Directory::open(parent), path.filename().string()};
}

UniqueFd openRegularAt(const Directory& dir, const std::string& name, int flags) {
    UniqueFd fd(::openat(dir.fd(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // The type is checked on the open descriptor, not by name, so it describes the very file that
    // is returned.
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd = UniqueFd();
        // Set after the descriptor is dropped, because closing it may change errno.
        errno = EINVAL;
    }
    return fd;
}

std::vector<std::string> listDirectory(const Directory& dir) {
    // A descriptor of its own for the stream: closedir closes it, and its position is its own.
    const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* stream = fd < 0 ? nullptr : ::fdopendir(fd);
    if (stream == nullptr) {
        // A failed fdopendir leaves the descriptor with us, and closing it could overwrite the
        // error.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        throw pathError(err, "cannot read directory", dir.path());
    }
    std::unique_ptr<DIR, int (*)(DIR*)> owned(stream, ::closedir);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (errno != 0) throw pathError(errno, "cannot read directory", dir.path());
    return names;
}

bool removeAt(const Directory& dir, const std::string& name) {
    return ::unlinkat(dir.fd(), name.c_str(), 0) == 0;
}

std::optional<std::string> temporaryTarget(const std::string& name) {
    constexpr size_t kSuffix = 7;  // "." and six letters or digits
    // The shortest match is nine characters: ".a.AbC123" has its second dot at 9 - 7 = 2, and the
    // substr below takes 9 - 1 - 7 = 1 character, "a".
    if (name.size() < 2 + kSuffix || name[0] != '.' || name[name.size() - kSuffix] != '.') {
        return std::nullopt;
    }
    for (size_t i = name.size() - kSuffix + 1; i < name.size(); ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return std::nullopt;
    }
    return name.substr(1, name.size() - 1 - kSuffix);
}

PrivateFile PrivateFile::create(const std::filesystem::path& dir, const std::string& name) {
    return create(Directory::open(dir), name);
}

PrivateFile PrivateFile::create(const DirectoryRef& dir, const std::string& name) {
    // A slash would let the name lead into another directory, and the rename must stay within this
    // one.
    if (name.empty() || name.find('/') != std::string::npos) {
        throw std::invalid_argument("not a file name: " + name);
    }
    PrivateFile file;
    file.name_ = name;
    file.finalPath_ = dir->path() / name;
    file.dir_ = dir;
    for (int attempt = 0;; ++attempt) {
        std::string temp = "." + name + "." + randomSuffix();
        int fd = ::openat(dir->fd(), temp.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file.fd_ = UniqueFd(fd);
            file.tempName_ = std::move(temp);
            break;
        }
        // Only a name clash is worth a new suffix; another error ends the loop at once, and so
        // does the 101st clash.
        if (errno != EEXIST || attempt >= 100) {
            throw pathError(errno, "cannot create", dir->path() / temp);
        }
    }
    // The umask may have taken bits away; the owner must keep reading and writing it.
    if (::fchmod(file.fd_.get(), 0600) != 0)
        throw pathError(errno, "cannot protect", file.finalPath_);
    return file;
}

PrivateFile::~PrivateFile() {
    // A successful commit or publish has emptied tempName_, and a moved-from object has no dir_,
    // so neither removes anything.
    if (!tempName_.empty() && dir_) ::unlinkat(dir_->fd(), tempName_.c_str(), 0);
}

void PrivateFile::commit(bool durable) {
    // Taken out first, so the destructor has nothing left to remove; from here each failing path
    // unlinks the file itself.
    std::string temp = std::exchange(tempName_, {});
    auto fail = [&](int err, const std::string& what) {
        ::unlinkat(dir_->fd(), temp.c_str(), 0);
        return pathError(err, what, finalPath_);
    };
    // The data is synced before the rename, so that a crash cannot leave the final name on a file
    // whose contents never reached the disk.
    if (durable && ::fdatasync(fd_.get()) != 0) throw fail(errno, "cannot sync");
    if (!fd_.close()) throw fail(errno, "cannot write");
    struct stat st {};
    // A missing name makes fstatat fail, which is the usual case and goes on to the rename.
    if (::fstatat(dir_->fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode)) {
        ::unlinkat(dir_->fd(), temp.c_str(), 0);
        throw NameTaken(finalPath_.string() + " exists and is not a regular file");
    }
    // rename replaces the entry itself: even a link swapped in since the check is replaced,
    // never followed.
    if (::renameat(dir_->fd(), temp.c_str(), dir_->fd(), name_.c_str()) != 0) {
        throw fail(errno, "cannot rename into place");
    }
    // Syncing the file does not cover its directory entry; this asks for the rename to reach the
    // disk as well.
    if (durable) ::fsync(dir_->fd());
}

UniqueFd PrivateFile::publish() {
    std::string temp = std::exchange(tempName_, {});
    // The kernel tests for the name and renames in one step, so no other process can take the name
    // in between. Nothing is synced here.
    if (::renameat2(dir_->fd(), temp.c_str(), dir_->fd(), name_.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        ::unlinkat(dir_->fd(), temp.c_str(), 0);
        throw pathError(err, "cannot create", finalPath_);
    }
    // The descriptor refers to the file, not its name, so it stays usable after the rename; this
    // object keeps none.
    return std::move(fd_);
}

DirectoryRef createPrivateDirectories(const std::filesystem::path& dir) {
    // Each prefix as written: the kernel resolves "..", after the directories before it exist.
    std::filesystem::path path;
    for (const auto& part : dir) {
        path /= part;
        // These parts name nothing to create, but they are already appended to the path, so later
        // prefixes pass through them.
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(path.c_str(), 0700) == 0) {
            // The umask may have taken the owner's bits; a created directory is ours alone.
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd || ::fchmod(fd.get(), 0700) != 0) {
                throw pathError(errno, "cannot protect", path);
            }
            continue;
        }
        // EEXIST is also what mkdir gives for a plain file; a later mkdir beneath it or the final
        // open then fails.
        if (errno != EEXIST) throw pathError(errno, "cannot create directory", path);
    }
    // A trailing "/" would make the kernel follow a link in the directory's place.
    std::filesystem::path own = dir;
    // "a/b/" has an empty last component and becomes "a/b"; the root has no relative part, so the
    // loop stops there.
    while (!own.has_filename() && own.has_relative_path())
        own = own.parent_path();
    try {
        return Directory::open(own);
    } catch (const std::system_error& e) {
        // A link in its place is as unusable as a file; the message says which it is.
        struct stat st {};
        if (::lstat(own.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            throw std::system_error(ENOTDIR, std::generic_category(),
                                    "cannot record into " + dir.string() + ", a symbolic link");
        }
        throw pathError(e.code().value(), "cannot create directory", dir);
    }
}

}  // namespace tern
