// Makes every file write of this process fail (EFBIG) while the object lives: the one way to make
// a save fail for a test that runs as root, whom permissions do not stop.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace kavro::testing {

class FileWritesFail {
  public:
    FileWritesFail() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit tight = saved_;
        tight.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &tight);
    }
    ~FileWritesFail() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }
    FileWritesFail(const FileWritesFail&) = delete;
    FileWritesFail& operator=(const FileWritesFail&) = delete;

  private:
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
};

}  // namespace kavro::testing
