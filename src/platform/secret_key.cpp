#include "platform/secret_key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "common/config_file.h"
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
    // Held until the file is gone: remove_stale_key_temps of another process leaves it alone.
    ::flock(fd.fd, LOCK_EX);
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

// "secret.key.<pid>.tmp", the name create_key writes under.
bool is_key_temp(std::string_view name) {
    constexpr std::string_view kPrefix = "secret.key.", kSuffix = ".tmp";
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
    std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void remove_stale_key_temps() {
    // Key creation takes no folder lock (a save holding the configuration folder's may create the key,
    // and both folders may be one); its file's own lock keeps it while it runs.
    config_file::remove_stale_temps(key_path().parent_path(), is_key_temp);
}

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
        Status made = create_key(dirfd.fd);
        // Another copy's start-up may remove the file in the moment between its creation and its lock
        // (remove_stale_key_temps); once more then. A real fault fails again with the same message.
        if (!made) made = create_key(dirfd.fd);
        if (!made) return err(made.error());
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
