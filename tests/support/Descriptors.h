// Descriptors of this process taken up to a low limit and given back, for code that must go on
// when the process has none left.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace TestSupport {

// Lowers the soft limit of open descriptors to limit (at most) while it lives.
class Descriptors {
public:
    explicit Descriptors(rlim_t limit)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lower = saved_;
        lower.rlim_cur = std::min(saved_.rlim_cur, limit);
        ::setrlimit(RLIMIT_NOFILE, &lower);
    }
    ~Descriptors()
    {
        Free();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    // Opens descriptors until none is left.
    void Exhaust()
    {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            taken_.push_back(fd);
        }
    }
    // Gives back one, for a descriptor the test itself takes next.
    void FreeOne()
    {
        ::close(taken_.back());
        taken_.pop_back();
    }
    void Free()
    {
        for (int fd : taken_) {
            ::close(fd);
        }
        taken_.clear();
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

} // namespace TestSupport
