// Makes every new descriptor of this process fail (EMFILE, "Too many open files") while the object
// lives, as a flood of connections that took them all would: the descriptors already open stay
// usable, no new file, socket or pipe can be had. The sanitized build cannot flood (see
// kNoDescriptorFloodHere): a test skips its flood step there.
#pragma once

#include <sys/resource.h>

#include "support/sanitized_build.h"

namespace kavro::testing {

class DescriptorsRunOut {
  public:
    DescriptorsRunOut() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit none = saved_;
        // The standard streams stay; the lowest free number is then always past the limit.
        none.rlim_cur = 3;
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    ~DescriptorsRunOut() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorsRunOut(const DescriptorsRunOut&) = delete;
    DescriptorsRunOut& operator=(const DescriptorsRunOut&) = delete;

  private:
    rlimit saved_{};
};

}  // namespace kavro::testing
