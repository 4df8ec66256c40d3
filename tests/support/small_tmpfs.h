// A small tmpfs mounted over a folder for the lifetime of a test, to fill the disk under a program that
// writes there. Mounting needs root (or CAP_SYS_ADMIN); `mounted()` tells a test to skip otherwise.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testing {

class SmallTmpfs {
  public:
    // With `inodes`, the disk holds no more than that many files and folders (itself one of them).
    SmallTmpfs(const std::filesystem::path& dir, const std::string& size, unsigned inodes = 0) : dir_(dir) {
        std::filesystem::create_directories(dir);
        std::string options = "size=" + size + ",mode=0700";
        if (inodes > 0) options += ",nr_inodes=" + std::to_string(inodes);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0)
            mounted_ = true;
        else
            error_ = errno;
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    ~SmallTmpfs() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }

    bool mounted() const { return mounted_; }
    int error() const { return error_; }

    // Writes a filler file until the disk is full; true when the last write failed with ENOSPC.
    bool fill() const {
        int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return errno == ENOSPC;
        std::vector<char> block(4096, 'f');
        ssize_t n = 0;
        while ((n = ::write(fd, block.data(), block.size())) > 0) {
        }
        const bool full = n < 0 && errno == ENOSPC;
        ::close(fd);
        return full;
    }

    // Fills the disk up to about `left` free bytes; false when it has no more than that free.
    bool leave_free(uint64_t left) const {
        struct statvfs s {};
        if (::statvfs(dir_.c_str(), &s) != 0) return false;
        const uint64_t free = uint64_t(s.f_bavail) * s.f_frsize;
        if (free <= left) return false;
        int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::vector<char> bytes(free - left, 'x');
        const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::close(fd);
        return written;
    }
    // Creates empty files until no file can be made any more (a disk made with few inodes); true when
    // the last creation failed with ENOSPC.
    bool use_up_inodes() {
        for (;;) {
            const std::filesystem::path name = dir_ / ("inode-" + std::to_string(inode_files_));
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) return errno == ENOSPC;
            ::close(fd);
            ++inode_files_;
        }
    }
    // Removes what fill(), leave_free() or use_up_inodes() wrote.
    void free_up() {
        std::filesystem::remove(dir_ / "filler");
        for (; inode_files_ > 0; --inode_files_)
            std::filesystem::remove(dir_ / ("inode-" + std::to_string(inode_files_ - 1)));
    }

  private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    int error_ = 0;
    unsigned inode_files_ = 0;
};

}  // namespace velmora::testing
