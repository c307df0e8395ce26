// The Wayland wire for the tests: one parser and one encoder of messages, for the bare clients
// that play hostile sources and for the small fake compositors.
//
// A message is the object id, a word holding size << 16 | opcode, then its arguments, each a
// whole number of 32-bit words in the host's byte order: a uint or an object id as one word, a
// string as its length with the NUL and the bytes padded to a word. A descriptor travels beside
// the message's bytes (SCM_RIGHTS) and takes no room in it.
#pragma once

#include "forked_child.hpp"

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Opcodes, from wayland.xml and wlr-data-control (ext-data-control has the same, in order).
namespace wl_op {
constexpr std::uint32_t display_sync = 0, display_get_registry = 1; // wl_display requests
constexpr std::uint32_t display_error = 0;                          // wl_display event
constexpr std::uint32_t registry_bind = 0;                          // wl_registry request
constexpr std::uint32_t registry_global = 0;                        // wl_registry event
constexpr std::uint32_t callback_done = 0;                          // wl_callback event
constexpr std::uint32_t manager_create_data_source = 0, manager_get_data_device = 1;
constexpr std::uint32_t device_set_selection = 0;                   // device request
constexpr std::uint32_t device_data_offer = 0, device_selection = 1, device_primary_selection = 3; // device events
constexpr std::uint32_t source_offer = 0, source_destroy = 1;       // source requests
constexpr std::uint32_t source_send = 0, source_cancelled = 1;      // source events
constexpr std::uint32_t offer_receive = 0;                          // offer request
constexpr std::uint32_t offer_offer = 0;                            // offer event
} // namespace wl_op
constexpr std::uint32_t wl_display_id = 1;

struct wire_message {
    std::uint32_t object = 0;
    std::uint32_t opcode = 0;
    std::vector<std::uint32_t> args;

    bool is(std::uint32_t o, std::uint32_t op) const { return object == o && opcode == op; }
    std::uint32_t uint_at(std::size_t word) const { return word < args.size() ? args[word] : 0; }
    // The string whose length word is at word; the words after it hold its bytes.
    std::string string_at(std::size_t word) const;
};

// One end of a Wayland connection, which it owns: whole messages in, and the descriptors that
// came beside them, oldest first.
class wire_peer {
public:
    explicit wire_peer(int fd = -1) : fd_(fd) {}
    ~wire_peer();
    wire_peer(const wire_peer&) = delete;
    wire_peer& operator=(const wire_peer&) = delete;

    int fd() const { return fd_; }
    // The next message, or false at the end of the connection or the limit.
    bool next(wire_message* m, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Reads until the message object/opcode; the others read on the way are kept for next.
    bool await(std::uint32_t object, std::uint32_t opcode, wire_message* m = nullptr,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // The oldest descriptor that arrived, -1 for none; the caller owns it.
    int take_fd();

    // Sends one message; its arguments are uints and strings, in order.
    template <class... Args>
    bool send(std::uint32_t object, std::uint32_t opcode, const Args&... arguments)
    {
        std::vector<std::uint32_t> words = {object, opcode};
        (put(words, arguments), ...);
        words[1] |= static_cast<std::uint32_t>(words.size() * 4) << 16;
        return send_words(words, -1);
    }
    // The same, with the descriptor fd beside it.
    template <class... Args>
    bool send_fd(int fd, std::uint32_t object, std::uint32_t opcode, const Args&... arguments)
    {
        std::vector<std::uint32_t> words = {object, opcode};
        (put(words, arguments), ...);
        words[1] |= static_cast<std::uint32_t>(words.size() * 4) << 16;
        return send_words(words, fd);
    }

private:
    static void put(std::vector<std::uint32_t>& words, std::uint32_t value) { words.push_back(value); }
    static void put(std::vector<std::uint32_t>& words, const std::string& s);
    static void put(std::vector<std::uint32_t>& words, const char* s) { put(words, std::string(s)); }
    bool send_words(const std::vector<std::uint32_t>& words, int fd);

    int fd_;
    std::string in_;
    std::deque<int> fds_;
    std::deque<wire_message> held_;
};

// A connected socket to the compositor at socket_path, -1 when it cannot be reached.
int wayland_connect(const std::string& socket_path);

struct wayland_global {
    std::uint32_t name;
    std::string interface;
    std::uint32_t version;
};

// The globals a compositor announces (get_registry and a sync); empty when the socket does not
// answer within limit.
std::vector<wayland_global> wayland_globals(const std::string& socket_path,
                                            std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// A bare client of data-control on a real compositor, for playing sources and readers the
// platform must survive: bound to the seat and the data-control manager, with its data device.
struct bare_client {
    wire_peer peer;
    std::uint32_t next_id = 2;
    std::uint32_t registry = 0, seat = 0, manager = 0, device = 0;

    explicit bare_client(const std::string& socket_path) : peer(wayland_connect(socket_path)) {}
    std::uint32_t new_id() { return next_id++; }
    // Binds the seat and the manager and gets the device; false when the compositor cannot be
    // reached or offers no data-control.
    bool bind();
    // A round trip: the messages read on the way are kept for the peer's next.
    bool sync();
    // Makes a source offering types and sets it as the selection, confirmed by a round trip:
    // its id, or 0.
    std::uint32_t take_selection(const std::vector<std::string>& types);
    // The offer of the next selection event (0 for none), as the device reports a selection
    // once bound and at every change; 0 when none came within limit.
    std::uint32_t next_selection(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
};

// A listening socket in a private folder, for fake compositors.
class fake_socket {
public:
    explicit fake_socket(bool listening = true)
    {
        char dir[] = "/tmp/vorlix-wayland-fake-XXXXXX";
        if (mkdtemp(dir)) dir_ = dir;
        path_ = dir_ + "/wayland-fake";
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (listening) {
            listen(fd_, 8);
        } else {
            close(fd_); // the name stays, with no one behind it
            fd_ = -1;
        }
    }
    ~fake_socket()
    {
        if (fd_ >= 0) close(fd_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    fake_socket(const fake_socket&) = delete;
    fake_socket& operator=(const fake_socket&) = delete;

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
};

// A bare client of the test's own making, in a child, as the selection's source on the
// compositor at socket, offering types; once the compositor has taken the selection it plays
// behaviour with its source's id. The child's process id, or -1 when it never took the
// selection (the child is then the caller's to end).
template <class Behaviour>
pid_t start_bare_source(const std::string& socket, const std::vector<std::string>& types, Behaviour behaviour,
                        pid_t* started = nullptr)
{
    channel owned;
    pid_t pid = start_child([&] {
        owned.close_read();
        signal(SIGPIPE, SIG_IGN);
        bare_client source(socket);
        ASSERT_TRUE(source.bind());
        std::uint32_t id = source.take_selection(types);
        ASSERT_NE(id, 0u);
        owned.send();
        behaviour(source, id);
    });
    owned.close_write();
    if (started != nullptr) *started = pid;
    return owned.receive(std::chrono::seconds(5)) ? pid : -1;
}

} // namespace test_support
