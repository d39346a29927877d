#pragma once
// Tiny servers on the loopback interface for the network tests: an HTTP
// server that answers GET from a table of paths, one that never answers, and
// an SMTP server that records the envelope, the commands and the message it
// was given.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qztest {

// Accepts connections on 127.0.0.1 (a free port) in a thread of its own and
// hands each to `serve`, one at a time.
class cLoopbackServer {
public:
    using cServe = std::function<void(int fd)>;

    explicit cLoopbackServer(cServe serve) : m_serve(std::move(serve))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_listen < 0) throw std::runtime_error("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        if (::listen(m_listen, 8) != 0) throw std::runtime_error("listen");
        m_thread = std::thread([this] { run(); });
    }
    ~cLoopbackServer()
    {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        ::close(m_listen);
    }
    cLoopbackServer(const cLoopbackServer&) = delete;
    cLoopbackServer& operator=(const cLoopbackServer&) = delete;

    int port() const { return m_port; }

    // Reads one line ending in LF (the CRLF removed); false at the end.
    static bool read_line(int fd, std::string& line)
    {
        line.clear();
        char ch;
        while (true) {
            ssize_t n = ::recv(fd, &ch, 1, 0);
            if (n <= 0) return !line.empty();
            if (ch == '\n') break;
            line += ch;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }
    static void send_all(int fd, const std::string& data)
    {
        std::size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

private:
    void run()
    {
        while (!m_stop) {
            int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0) {
                if (m_stop) return;
                continue;
            }
            m_serve(fd);
            ::close(fd);
        }
    }

    cServe m_serve;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Answers GET <path> with the body stored for the path, else 404.
class cHttpFixture {
public:
    cHttpFixture() : m_server([this](int fd) { serve(fd); }) {}

    void set(const std::string& path, const std::string& body)
    {
        std::lock_guard lock(m_mutex);
        m_bodies[path] = body;
    }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_server.port()) + path;
    }

private:
    void serve(int fd)
    {
        std::string line, path;
        if (!cLoopbackServer::read_line(fd, line)) return;
        if (auto sp = line.find(' '); sp != std::string::npos) path = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
        while (cLoopbackServer::read_line(fd, line) && !line.empty()) {
        }
        std::string body;
        bool found = false;
        {
            std::lock_guard lock(m_mutex);
            if (auto it = m_bodies.find(path); it != m_bodies.end()) {
                body = it->second;
                found = true;
            }
        }
        std::string status = found ? "200 OK" : "404 Not Found";
        cLoopbackServer::send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }

    std::mutex m_mutex;
    std::map<std::string, std::string> m_bodies;
    cLoopbackServer m_server;  // last: its thread uses the members above
};

// Reads each request and then keeps the connection open without a reply,
// until the client gives up (or the fixture goes).
class cStalledHttpFixture {
public:
    cStalledHttpFixture() : m_server([this](int fd) { serve(fd); }) {}
    ~cStalledHttpFixture() { m_closing = true; }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_server.port()) + path;
    }
    int requests() const { return m_requests; }
    // Whether the client has closed the connection of the last request.
    bool client_gone() const { return m_client_gone; }

private:
    void serve(int fd)
    {
        std::string line;
        m_client_gone = false;
        while (cLoopbackServer::read_line(fd, line) && !line.empty()) {
        }
        ++m_requests;
        while (!m_closing) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char ch;
                if (::recv(fd, &ch, 1, 0) <= 0) {
                    m_client_gone = true;
                    return;
                }
            }
        }
    }

    std::atomic<bool> m_closing{false};
    std::atomic<int> m_requests{0};
    std::atomic<bool> m_client_gone{false};
    cLoopbackServer m_server;  // last: its thread uses the members above
};

// A mail server that accepts everything except the refused recipients, and
// offers neither STARTTLS nor anything else but plain AUTH.
class cSmtpFixture {
public:
    struct cMail {
        std::string mail_from;
        std::vector<std::string> rcpt_to;  // accepted ones
        std::string data;                  // the message as received, dot-stuffing undone
    };

    explicit cSmtpFixture(std::set<std::string> refused = {})
        : m_refused(std::move(refused)), m_server([this](int fd) { serve(fd); })
    {
    }

    std::string server() const { return "127.0.0.1:" + std::to_string(m_server.port()); }
    std::vector<cMail> mails() const
    {
        std::lock_guard lock(m_mutex);
        return m_mails;
    }
    std::vector<std::string> commands() const
    {
        std::lock_guard lock(m_mutex);
        return m_commands;
    }

private:
    void serve(int fd)
    {
        auto reply = [fd](const std::string& s) { cLoopbackServer::send_all(fd, s + "\r\n"); };
        reply("220 localhost ESMTP test");
        cMail mail;
        std::string line;
        while (cLoopbackServer::read_line(fd, line)) {
            {
                std::lock_guard lock(m_mutex);
                m_commands.push_back(line);
            }
            std::string verb = line.substr(0, 4);
            for (auto& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (verb == "EHLO") {
                reply("250-localhost");
                reply("250-AUTH PLAIN LOGIN");
                reply("250 8BITMIME");
            } else if (verb == "HELO") {
                reply("250 localhost");
            } else if (verb == "MAIL") {
                mail = {};
                mail.mail_from = line.substr(line.find(':') + 1);
                reply("250 OK");
            } else if (verb == "RCPT") {
                std::string to = line.substr(line.find(':') + 1);
                if (m_refused.count(to)) {
                    reply("550 no such user");
                } else {
                    mail.rcpt_to.push_back(to);
                    reply("250 OK");
                }
            } else if (verb == "DATA") {
                reply("354 go ahead");
                std::string data;
                while (cLoopbackServer::read_line(fd, line) && line != ".") {
                    if (line.starts_with("..")) line.erase(0, 1);
                    data += line + "\r\n";
                }
                mail.data = data;
                {
                    std::lock_guard lock(m_mutex);
                    m_mails.push_back(mail);
                }
                reply("250 queued");
            } else if (verb == "QUIT") {
                reply("221 bye");
                return;
            } else if (verb == "AUTH") {
                // PLAIN with or without the initial response, LOGIN in two steps
                std::istringstream words(line);
                std::string auth, mechanism, initial;
                words >> auth >> mechanism >> initial;
                int prompts = initial.empty() ? (mechanism == "LOGIN" ? 2 : 1) : 0;
                for (int i = 0; i < prompts; ++i) {
                    reply(mechanism == "LOGIN" ? (i == 0 ? "334 VXNlcm5hbWU6" : "334 UGFzc3dvcmQ6") : "334 ");
                    if (!cLoopbackServer::read_line(fd, line)) return;
                    std::lock_guard lock(m_mutex);
                    m_commands.push_back(line);
                }
                reply("235 accepted");
            } else {
                reply("502 not implemented");
            }
        }
    }

    std::set<std::string> m_refused;
    mutable std::mutex m_mutex;
    std::vector<cMail> m_mails;
    std::vector<std::string> m_commands;
    cLoopbackServer m_server;
};

}  // namespace qztest
