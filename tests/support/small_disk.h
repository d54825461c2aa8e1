// A full disk for the tests: a small tmpfs mounted on a directory, in a
// mount namespace of the test process's own (so nothing outside it sees the
// mount), filled up to the last page. Only root may mount one, and a
// container may refuse it even to root: `mounted()` tells, and a test skips
// that variant where it is refused.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

class SmallDisk {
  public:
    // `size` as the tmpfs option takes it ("1m").
    explicit SmallDisk(std::filesystem::path dir, const std::string& size = "1m") : dir_(std::move(dir)) {
        static const bool own_namespace =
            ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        const std::string options = "size=" + size + ",mode=0700";
        mounted_ = own_namespace && ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    // Detached, so that files still open in it (a store) do not hold it.
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }

    bool mounted() const { return mounted_; }

    // Fills the disk, leaving `room` bytes (rounded to whole pages) free.
    void fill(std::size_t room = 0) {
        const std::string chunk(4096, 'f');
        const auto spare = dir_ / ".room";
        if (room > 0) write_up_to(spare, chunk, room);
        write_up_to(dir_ / ".filler", chunk, std::size_t(-1));
        ::unlink(spare.c_str());
    }
    // Gives the room back.
    void free() { ::unlink((dir_ / ".filler").c_str()); }

  private:
    static void write_up_to(const std::filesystem::path& path, const std::string& chunk, std::size_t limit) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        for (std::size_t written = 0; written < limit;) {
            const ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += std::size_t(n);
        }
        ::close(fd);
    }

    std::filesystem::path dir_;
    bool mounted_ = false;
};
