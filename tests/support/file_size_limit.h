// A full disk that stands for itself, for the tests: with a file-size
// limit lower than a file, writes past it fail with "File too large" until
// it is lifted.
#pragma once

#include <csignal>

#include <gtest/gtest.h>
#include <sys/resource.h>

class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &before_), 0);
        old_ = ::signal(SIGXFSZ, SIG_IGN);  // the write fails rather than ending the process
        const rlimit small{bytes, before_.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    void lift() { EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &before_), 0); }
    ~FileSizeLimit() {
        lift();
        ::signal(SIGXFSZ, old_);
    }

  private:
    rlimit before_{};
    void (*old_)(int) = SIG_DFL;
};
