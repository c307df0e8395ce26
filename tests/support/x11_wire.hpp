// A bare X11 client for the tests: what xclip and xsel never do (ask for MULTIPLE, play a
// clipboard manager) and the hostile owners and requestors the platform must survive. It blocks
// (with bounded waits), speaks little-endian like ours, and connects to the socket file of
// display number without a cookie, which the tests' servers do not ask for unless told to.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

// A listening socket for an X display number that no server has, the first free one from first
// on: an abstract socket, which leaves no file behind. The socket (the caller's to close), with
// its number in *number, or -1.
inline int listen_as_display(int first, int* number)
{
    for (int n = first; n < first + 2000; ++n) {
        std::string file = "/tmp/.X11-unix/X" + std::to_string(n);
        if (::access(file.c_str(), F_OK) == 0) continue;
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        int len = std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "%s", file.c_str());
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len)) == 0 &&
            listen(s, 8) == 0) {
            *number = n;
            return s;
        }
        ::close(s);
    }
    return -1;
}

class x11_bare_client {
public:
    using message = std::array<unsigned char, 32>;
    struct property {
        std::uint32_t type = 0;
        unsigned format = 0;
        std::string bytes;
        std::vector<std::uint32_t> words() const
        {
            std::vector<std::uint32_t> w(bytes.size() / 4);
            std::memcpy(w.data(), bytes.data(), w.size() * 4);
            return w;
        }
    };

    explicit x11_bare_client(int number)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.X11-unix/X%d", number);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
        std::string setup = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        send(setup);
        std::string head = receive(8);
        if (head[0] != 1) throw std::runtime_error("refused");
        std::string info = receive(static_cast<std::size_t>(get16(head.data() + 6)) * 4);
        std::uint32_t base = get32(info.data() + 4), mask = get32(info.data() + 8);
        std::size_t vendor = get16(info.data() + 16);
        std::uint32_t root = get32(info.data() + 32 + (vendor + 3) / 4 * 4 + 8 * static_cast<unsigned char>(info[21]));
        window = base | (1u << __builtin_ctz(mask));
        request(1, 0, words({window, root, 0, 1 | 1u << 16, 2 << 16, 0, 1u << 11, 1u << 22}));
    }
    ~x11_bare_client() { ::close(fd_); }
    x11_bare_client(const x11_bare_client&) = delete;
    x11_bare_client& operator=(const x11_bare_client&) = delete;

    std::uint32_t atom(const std::string& name)
    {
        std::string body = std::string(2, '\0');
        put16(body.data(), static_cast<std::uint16_t>(name.size()));
        body += std::string(2, '\0') + name + std::string((4 - name.size() % 4) % 4, '\0');
        request(16, 0, body);
        return get32(reply().data() + 8);
    }
    void set_owner(std::uint32_t selection) { request(22, 0, words({window, selection, 0})); }
    void convert(std::uint32_t selection, std::uint32_t target, std::uint32_t into)
    {
        request(24, 0, words({window, selection, target, into, 0}));
    }
    void change_property(std::uint32_t on, std::uint32_t name, std::uint32_t type, unsigned format, const std::string& bytes)
    {
        std::string body = words({on, name, type, format, static_cast<std::uint32_t>(bytes.size() * 8 / format)});
        request(18, 0, body + bytes + std::string((4 - bytes.size() % 4) % 4, '\0'));
    }
    // The whole value; with take, the property is deleted once read, as a requestor does.
    property get_property(std::uint32_t on, std::uint32_t name, bool take = false)
    {
        request(20, take ? 1 : 0, words({on, name, 0, 0, 0x3fffffff}));
        std::string r = reply();
        property p;
        p.type = get32(r.data() + 8);
        p.format = static_cast<unsigned char>(r[1]);
        p.bytes = r.substr(32, get32(r.data() + 16) * (p.format / 8));
        return p;
    }
    // A SelectionNotify sent to requestor, as an owner answers.
    void notify(std::uint32_t requestor, std::uint32_t time, std::uint32_t selection, std::uint32_t target,
                std::uint32_t into)
    {
        std::string event = words({31, time, requestor, selection, target, into, 0, 0});
        request(25, 0, words({requestor, 0}) + event);
    }
    void grab_server() { request(36, 0, ""); }
    void ungrab_server() { request(37, 0, ""); }
    void sync() { atom("SYNC"); }
    // PropertyNotify for on's properties, as an owner that serves INCR needs.
    void watch_properties(std::uint32_t on) { request(2, 0, words({on, 1u << 11, 1u << 22})); }

    // The next event of this code, within limit.
    std::optional<message> event(unsigned char code, std::chrono::milliseconds limit)
    {
        return event_where([code](const message& m) { return (m[0] & 0x7f) == code; }, limit);
    }
    // The next PropertyNotify for name on window on, in state (0 new value, 1 deleted).
    std::optional<message> property_event(std::uint32_t on, std::uint32_t name, unsigned state, std::chrono::milliseconds limit)
    {
        return event_where(
            [&](const message& m) {
                const char* p = reinterpret_cast<const char*>(m.data());
                return (m[0] & 0x7f) == 28 && get32(p + 4) == on && get32(p + 8) == name && m[16] == state;
            },
            limit);
    }
    // A conversion's answer in name on our window, read as a requestor reads it: a value
    // whole, or INCR pieces to the empty one. The size of every property read goes to pieces;
    // nullopt when the owner stops before the end.
    std::optional<std::string> read_answer(std::uint32_t name, std::uint32_t incr, std::vector<std::size_t>* pieces = nullptr,
                                           std::chrono::milliseconds limit = std::chrono::seconds(3))
    {
        property p = get_property(window, name, true);
        if (pieces) pieces->push_back(p.bytes.size());
        if (p.type != incr) return p.bytes;
        std::string whole;
        for (;;) {
            if (!property_event(window, name, 0, limit)) return std::nullopt;
            property piece = get_property(window, name, true);
            if (piece.type == 0) continue; // the notice of a value already taken
            if (pieces) pieces->push_back(piece.bytes.size());
            if (piece.bytes.empty()) return whole;
            whole += piece.bytes;
        }
    }
    template <class Predicate>
    std::optional<message> event_where(Predicate matches, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto it = events_.begin(); it != events_.end(); ++it)
                if (matches(*it)) {
                    message m = *it;
                    events_.erase(it);
                    return m;
                }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p = {fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
            next();
        }
    }

    std::uint32_t window = 0;

    static std::uint32_t get32(const char* p)
    {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    static std::string words(std::initializer_list<std::uint32_t> list)
    {
        std::string s(list.size() * 4, '\0');
        std::size_t at = 0;
        for (std::uint32_t w : list) std::memcpy(s.data() + 4 * at++, &w, 4);
        return s;
    }

private:
    static std::uint16_t get16(const char* p)
    {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    static void put16(char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

    void request(unsigned char opcode, unsigned char detail, const std::string& body)
    {
        std::string r = {static_cast<char>(opcode), static_cast<char>(detail), 0, 0};
        put16(r.data() + 2, static_cast<std::uint16_t>((4 + body.size()) / 4));
        send(r + body);
        ++sequence_;
    }
    void send(const std::string& bytes)
    {
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("write");
            done += static_cast<std::size_t>(n);
        }
    }
    std::string receive(std::size_t n)
    {
        std::string bytes(n, '\0');
        for (std::size_t done = 0; done < n;) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) throw std::runtime_error("the server is silent");
            ssize_t got = ::read(fd_, bytes.data() + done, n - done);
            if (got <= 0) throw std::runtime_error("read");
            done += static_cast<std::size_t>(got);
        }
        return bytes;
    }
    // Reads one message: an event is kept, a reply returned whole, an error thrown.
    std::string next()
    {
        std::string m = receive(32);
        if (m[0] == 0) throw std::runtime_error("X error " + std::to_string(static_cast<unsigned char>(m[1])));
        if (m[0] == 1) return m + receive(static_cast<std::size_t>(get32(m.data() + 4)) * 4);
        message e;
        std::memcpy(e.data(), m.data(), 32);
        events_.push_back(e);
        return "";
    }
    std::string reply()
    {
        for (;;) {
            std::string r = next();
            if (!r.empty() && get16(r.data() + 2) == static_cast<std::uint16_t>(sequence_)) return r;
        }
    }

    int fd_ = -1;
    std::uint32_t sequence_ = 0;
    std::deque<message> events_;
};

} // namespace test_support
