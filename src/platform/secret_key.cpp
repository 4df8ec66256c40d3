#include "platform/secret_key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/folders.h"
#include "common/sys_error.h"

namespace velmora::secrets {
namespace fs = std::filesystem;

namespace {

constexpr const char* kKeyFile = "secret.key";

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Creates the missing folders of `dir`, each 0700 (what the base-directory rules ask for folders the
// program creates on the user's behalf).
void make_private_dirs(const fs::path& dir) {
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;  // open() below reports it
    }
}

// Opens the key folder and checks that it is the user's own; narrows its mode when others may enter.
Result<int> open_key_dir(const fs::path& dir, bool create) {
    if (create) make_private_dirs(dir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return err(fmt::format("Schlüsselordner {}: {}", dir.string(), last_sys_error()));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return err(fmt::format("Schlüsselordner {} gehört nicht diesem Benutzer", dir.string()));
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        std::string why = last_sys_error();
        ::close(fd);
        return err(fmt::format("Schlüsselordner {} lässt sich nicht auf 0700 setzen: {}", dir.string(), why));
    }
    return fd;
}

// Writes a fresh key beside the final name and links it in place, so that two processes creating the
// key at the same time end up using the same one and no reader ever sees a partial file.
Status create_key(int dirfd) {
    std::string tmp = fmt::format("{}.{}.tmp", kKeyFile, ::getpid());
    ::unlinkat(dirfd, tmp.c_str(), 0);
    Fd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) return err(fmt::format("Schlüssel anlegen: {}", last_sys_error()));
    SecretKey key;
    randombytes_buf(key.bytes.data(), key.bytes.size());
    bool written = ::write(fd.fd, key.bytes.data(), key.bytes.size()) == ssize_t(key.bytes.size()) &&
                   ::fsync(fd.fd) == 0;
    std::string why = written ? std::string() : last_sys_error();
    if (written && ::linkat(dirfd, tmp.c_str(), dirfd, kKeyFile, 0) != 0 && errno != EEXIST) {
        written = false;
        why = last_sys_error();
    }
    ::unlinkat(dirfd, tmp.c_str(), 0);
    if (!written) return err(fmt::format("Schlüssel anlegen: {}", why));
    ::fsync(dirfd);
    return ok_status();
}

}  // namespace

SecretKey::SecretKey(const SecretKey& other) : bytes(other.bytes) {}
SecretKey::~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }

fs::path key_path() { return folders::data_dir() / kKeyFile; }

bool key_missing() {
    struct stat st {};
    return ::lstat(key_path().c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

Result<SecretKey> load_key(bool create) {
    if (sodium_init() < 0) return err("libsodium lässt sich nicht initialisieren");
    fs::path path = key_path();
    auto dir = open_key_dir(path.parent_path(), create);
    if (!dir) return err(dir.error());
    Fd dirfd(*dir);

    int fd = ::openat(dirfd.fd, kKeyFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        if (auto made = create_key(dirfd.fd); !made) return err(made.error());
        fd = ::openat(dirfd.fd, kKeyFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return err(fmt::format("Schlüsseldatei {}: {}", path.string(), last_sys_error()));
    Fd file(fd);

    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        return err(fmt::format("Schlüsseldatei {}: {}", path.string(), last_sys_error()));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return err(fmt::format("Schlüsseldatei {} gehört nicht diesem Benutzer", path.string()));
    if ((st.st_mode & 077) != 0)
        return err(fmt::format("Schlüsseldatei {} ist für andere zugänglich (Modus {:04o}, erwartet 0600)",
                               path.string(), st.st_mode & 07777));
    SecretKey key;
    if (st.st_size != off_t(key.bytes.size()) ||
        ::read(file.fd, key.bytes.data(), key.bytes.size()) != ssize_t(key.bytes.size()))
        return err(fmt::format("Schlüsseldatei {} ist beschädigt", path.string()));
    return key;
}

}  // namespace velmora::secrets
