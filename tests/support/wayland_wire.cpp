/*
 * Turns Wayland messages into words on a Unix stream socket and back, and builds a small client's
 * registry, seat and selection steps on top. Incoming bytes collect in one buffer and descriptors
 * in a queue, and whole messages are cut from the buffer's front. Messages passed over while
 * waiting for a particular one go to a held queue, which later reads drain before touching the
 * socket. The client must bind successfully before it takes or watches a selection, since those
 * requests use the ids that binding creates.
 */
#include "wayland_wire.hpp"

#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace test_support {

std::string wire_message::string_at(std::size_t word) const
{
    std::uint32_t length = uint_at(word);
    if (length == 0 || word + 1 + (length + 3) / 4 > args.size()) return "";
    // The length counts the NUL: wl_seat has length 8, fills two words and gives back seven bytes.
    return std::string(reinterpret_cast<const char*>(&args[word + 1]), length - 1);
}

wire_peer::~wire_peer()
{
    // Only descriptors nobody took are still queued here; a taken one belongs to its caller.
    for (int fd : fds_) close(fd);
    if (fd_ >= 0) close(fd_);
}

bool wire_peer::next(wire_message* m, std::chrono::milliseconds limit)
{
    if (!held_.empty()) {
        *m = std::move(held_.front());
        held_.pop_front();
        return true;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // One read may bring part of a message or several, so the buffer is parsed before each
        // wait. A message already whole is returned even when the limit has run out.
        if (in_.size() >= 8) {
            std::uint32_t header[2];
            std::memcpy(header, in_.data(), 8);
            // The size includes the 8 header bytes: a second word of 0x000c0001 means 12 bytes,
            // opcode 1 and one argument word.
            std::size_t size = header[1] >> 16;
            if (size < 8) return false; // not the Wayland wire
            if (in_.size() >= size) {
                m->object = header[0];
                m->opcode = header[1] & 0xffff;
                m->args.resize((size - 8) / 4);
                if (size > 8) std::memcpy(m->args.data(), in_.data() + 8, size - 8);
                in_.erase(0, size);
                return true;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p = {fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        union {
            cmsghdr align;
            char space[CMSG_SPACE(sizeof(int) * 28)];
        } control;
        iovec iov = {chunk, sizeof chunk};
        msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.space;
        msg.msg_controllen = sizeof control.space;
        ssize_t n = recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
        if (n <= 0) return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            // The payload is what remains after the control header: with a 16-byte header, a
            // cmsg_len of 24 carries two descriptors.
            std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds_.push_back(fd);
            }
        }
        in_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool wire_peer::await(std::uint32_t object, std::uint32_t opcode, wire_message* m, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Passed messages stay out of held_ during the loop, because next reads held_ first and would
    // hand the same ones back until the limit.
    std::deque<wire_message> passed;
    wire_message got;
    bool found = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !next(&got, left)) break;
        if (got.is(object, opcode)) {
            found = true;
            break;
        }
        passed.push_back(std::move(got));
    }
    // Pushing to the front in reverse keeps arrival order: for A then B, B goes in first and A
    // lands ahead of it. This happens on a timeout too, so nothing read is lost.
    for (auto it = passed.rbegin(); it != passed.rend(); ++it) held_.push_front(std::move(*it));
    if (found && m != nullptr) *m = std::move(got);
    return found;
}

int wire_peer::take_fd()
{
    if (fds_.empty()) return -1;
    int fd = fds_.front();
    fds_.pop_front();
    return fd;
}

void wire_peer::put(std::vector<std::uint32_t>& words, const std::string& s)
{
    words.push_back(static_cast<std::uint32_t>(s.size() + 1));
    std::size_t at = words.size();
    // Rounds the size plus NUL up to whole words: 7 characters take two words, 8 take three. The
    // zero fill supplies the padding.
    words.resize(at + (s.size() + 4) / 4, 0);
    std::memcpy(&words[at], s.c_str(), s.size() + 1);
}

bool wire_peer::send_words(const std::vector<std::uint32_t>& words, int fd)
{
    iovec iov = {const_cast<std::uint32_t*>(words.data()), words.size() * 4};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    union {
        cmsghdr align;
        char space[CMSG_SPACE(sizeof(int))];
    } control;
    if (fd >= 0) {
        msg.msg_control = control.space;
        msg.msg_controllen = sizeof control.space;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    // MSG_NOSIGNAL makes a closed peer a false result instead of a SIGPIPE. A partial write also
    // counts as failure.
    return sendmsg(fd_, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(iov.iov_len);
}

int wayland_connect(const std::string& socket_path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

std::vector<wayland_global> wayland_globals(const std::string& socket_path, std::chrono::milliseconds limit)
{
    wire_peer peer(wayland_connect(socket_path));
    if (peer.fd() < 0) return {};
    const std::uint32_t registry = 2, callback = 3;
    // The compositor handles requests in order, so the callback's done event arrives after the
    // globals announced for the registry and marks the end of the list.
    if (!peer.send(wl_display_id, wl_op::display_get_registry, registry) ||
        !peer.send(wl_display_id, wl_op::display_sync, callback))
        return {};
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<wayland_global> seen;
    wire_message m;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !peer.next(&m, left)) return {};
        if (m.is(callback, wl_op::callback_done)) return seen;
        if (m.is(registry, wl_op::registry_global)) {
            std::string interface = m.string_at(1);
            // The version follows the padded string, which starts at word 2: for wl_seat that is 2
            // + 11 / 4, word 4.
            seen.push_back({m.uint_at(0), interface, m.uint_at(2 + (interface.size() + 4) / 4)});
        }
    }
}

bool bare_client::bind()
{
    if (peer.fd() < 0) return false;
    registry = new_id();
    std::uint32_t callback = new_id();
    peer.send(wl_display_id, wl_op::display_get_registry, registry);
    peer.send(wl_display_id, wl_op::display_sync, callback);
    std::uint32_t seat_name = 0, manager_name = 0;
    std::string manager_interface;
    wire_message m;
    while (peer.next(&m) && !m.is(callback, wl_op::callback_done)) {
        if (!m.is(registry, wl_op::registry_global)) continue;
        std::string interface = m.string_at(1);
        // The first seat announced is kept, while a later data-control manager replaces an earlier
        // one. Zero stands for not found.
        if (interface == "wl_seat" && seat_name == 0) seat_name = m.uint_at(0);
        if (interface == "zwlr_data_control_manager_v1" || interface == "ext_data_control_manager_v1") {
            manager_name = m.uint_at(0);
            manager_interface = interface;
        }
    }
    if (seat_name == 0 || manager_name == 0) return false;
    seat = new_id();
    manager = new_id();
    device = new_id();
    // A registry bind names the interface and version before the new id, because the request
    // itself does not fix the object's type.
    peer.send(registry, wl_op::registry_bind, seat_name, "wl_seat", 1u, seat);
    peer.send(registry, wl_op::registry_bind, manager_name, manager_interface, 1u, manager);
    peer.send(manager, wl_op::manager_get_data_device, device, seat);
    return sync();
}

bool bare_client::sync()
{
    // A fresh id for each round trip keeps await from matching the done event of an earlier one.
    std::uint32_t callback = new_id();
    return peer.send(wl_display_id, wl_op::display_sync, callback) && peer.await(callback, wl_op::callback_done);
}

std::uint32_t bare_client::take_selection(const std::vector<std::string>& types)
{
    std::uint32_t source = new_id();
    peer.send(manager, wl_op::manager_create_data_source, source);
    // The types must be offered before the source becomes the selection; the protocol does not
    // allow adding them afterwards.
    for (const std::string& type : types) peer.send(source, wl_op::source_offer, type);
    peer.send(device, wl_op::device_set_selection, source);
    // Zero can mean failure because ids are handed out from 2 upwards.
    return sync() ? source : 0;
}

} // namespace test_support

namespace test_support {

std::uint32_t bare_client::next_selection(std::chrono::milliseconds limit)
{
    wire_message m;
    // A selection event held back by an earlier sync is found first, so the answer may predate the
    // call. The offer events skipped on the way stay queued for next.
    return peer.await(device, wl_op::device_selection, &m, limit) ? m.uint_at(0) : 0;
}

} // namespace test_support
