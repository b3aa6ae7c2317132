#pragma once

// A file system of a few megabytes for a test: a tmpfs mounted on a folder
// of the test's own and unmounted when the object goes. Mounting needs root
// (CAP_SYS_ADMIN); without it Mounted() is false and Why() says why, so the
// test can skip.

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

class SmallDisk {
public:
    SmallDisk(const std::string& dir, unsigned long long bytes) : dir_(dir)
    {
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_)
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Why() const { return why_; }

    unsigned long long FreeBytes() const
    {
        struct statvfs fs {};
        if (::statvfs(dir_.c_str(), &fs) != 0)
            return 0;
        return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    }

    // Writes a file of zeros until `leave` bytes are free, or until the disk
    // refuses more when leave is 0; false when it could not be made.
    bool Fill(const std::string& name, unsigned long long leave)
    {
        const int fd = ::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const std::vector<char> block(4096, 0);
        bool ok = true;
        while (FreeBytes() > leave) {
            const ssize_t n = ::write(fd, block.data(), block.size());
            if (n <= 0) {
                ok = leave == 0 && n < 0 && errno == ENOSPC;
                break;
            }
        }
        ::close(fd);
        return ok;
    }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string why_;
};
