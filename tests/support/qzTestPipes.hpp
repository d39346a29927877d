#pragma once
// A FIFO under a file's name, for tests that check a reader or writer
// refuses it at once. Code that wrongly opens it would wait for the other
// end for good; so every few seconds this opens the FIFO from both ends for
// a moment, which lets a waiting open (and a read) return, and the test
// then fails on what the code did instead of hanging. released() tells
// whether that was needed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qzTestPipes {

class cFifo {
public:
    explicit cFifo(std::filesystem::path path, std::chrono::milliseconds release_every = std::chrono::seconds(10))
        : m_path(std::move(path))
    {
        if (::mkfifo(m_path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + m_path.string());
        m_releaser = std::thread([this, release_every] {
            std::unique_lock lock(m_mutex);
            while (!m_done) {
                if (m_wake.wait_for(lock, release_every, [this] { return m_done; })) break;
                // O_RDWR never waits on Linux: it is both ends at once.
                const int fd = ::open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) continue;
                m_released = true;
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                char drain[4096];
                while (::read(fd, drain, sizeof drain) > 0) {
                }
                ::close(fd);
                lock.lock();
            }
        });
    }
    ~cFifo()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_releaser.join();
        ::unlink(m_path.c_str());
    }
    cFifo(const cFifo&) = delete;
    cFifo& operator=(const cFifo&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Something waited on the FIFO long enough to need a release.
    bool released() const { return m_released; }

private:
    std::filesystem::path m_path;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::atomic<bool> m_released = false;
    std::thread m_releaser;
};

}  // namespace qzTestPipes
