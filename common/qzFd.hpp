#pragma once
// An owned file descriptor: closed when it goes, unless given away.

#include <unistd.h>

#include <utility>

namespace qzFd {

class cFd {
public:
    cFd() = default;
    explicit cFd(int fd) : m_fd(fd) {}
    cFd(const cFd&) = delete;
    cFd& operator=(const cFd&) = delete;
    cFd(cFd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    cFd& operator=(cFd&& o) noexcept
    {
        if (this != &o) reset(std::exchange(o.m_fd, -1));
        return *this;
    }
    ~cFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Closes the one held (if any) and holds `fd` instead.
    void reset(int fd = -1)
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    // Gives the descriptor away without closing it.
    int release() { return std::exchange(m_fd, -1); }
    // Closes now and gives close's result: a deferred write error (a full
    // disk) may show only here.
    int close_now() { return ::close(std::exchange(m_fd, -1)); }

private:
    int m_fd = -1;
};

}  // namespace qzFd
