// Creation relative to an open directory descriptor with O_EXCL | O_NOFOLLOW: the kernel
// refuses any name that already exists, a link included, so nothing planted is ever opened.
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

namespace tern {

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
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        unsigned n = counter.fetch_add(1) ^ static_cast<unsigned>(::getpid());
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(n);
            n = n * 1103515245u + 12345u;
        }
    }
    std::string out;
    for (unsigned char b : bytes)
        out.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
    return out;
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool UniqueFd::close() {
    int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
}

PrivateFile PrivateFile::create(const std::filesystem::path& dir, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) {
        throw std::invalid_argument("not a file name: " + name);
    }
    PrivateFile file;
    file.name_ = name;
    file.finalPath_ = dir / name;
    file.dir_ = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!file.dir_) throw pathError(errno, "cannot open directory", dir);
    for (int attempt = 0;; ++attempt) {
        std::string temp = "." + name + "." + randomSuffix();
        int fd = ::openat(file.dir_.get(), temp.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file.fd_ = UniqueFd(fd);
            file.tempName_ = std::move(temp);
            break;
        }
        if (errno != EEXIST || attempt >= 100) throw pathError(errno, "cannot create", dir / temp);
    }
    // The umask may have taken bits away; the owner must keep reading and writing it.
    if (::fchmod(file.fd_.get(), 0600) != 0) throw pathError(errno, "cannot protect", dir / name);
    return file;
}

PrivateFile::~PrivateFile() {
    if (!tempName_.empty() && dir_) ::unlinkat(dir_.get(), tempName_.c_str(), 0);
}

void PrivateFile::commit(bool durable) {
    std::string temp = std::exchange(tempName_, {});
    auto fail = [&](int err, const std::string& what) {
        ::unlinkat(dir_.get(), temp.c_str(), 0);
        return pathError(err, what, finalPath_);
    };
    if (durable && ::fdatasync(fd_.get()) != 0) throw fail(errno, "cannot sync");
    if (!fd_.close()) throw fail(errno, "cannot write");
    struct stat st {};
    if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode)) {
        ::unlinkat(dir_.get(), temp.c_str(), 0);
        throw NameTaken(finalPath_.string() + " exists and is not a regular file");
    }
    // rename replaces the entry itself: even a link swapped in since the check is replaced,
    // never followed.
    if (::renameat(dir_.get(), temp.c_str(), dir_.get(), name_.c_str()) != 0) {
        throw fail(errno, "cannot rename into place");
    }
    if (durable) ::fsync(dir_.get());
}

void createPrivateDirectories(const std::filesystem::path& dir) {
    std::filesystem::path path;
    for (const auto& part : dir.lexically_normal()) {
        path /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(path.c_str(), 0700) == 0) {
            // The umask may have taken the owner's bits; a created directory is ours alone.
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd || ::fchmod(fd.get(), 0700) != 0) {
                throw pathError(errno, "cannot protect", path);
            }
            continue;
        }
        if (errno != EEXIST) throw pathError(errno, "cannot create directory", path);
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) throw pathError(errno, "cannot create directory", dir);
    if (!S_ISDIR(st.st_mode)) throw pathError(ENOTDIR, "cannot create directory", dir);
}

}  // namespace tern
