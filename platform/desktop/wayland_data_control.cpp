// The Wayland clipboard through data-control, on the Wayland wire.
//
// A message is the object id, a word holding size << 16 | opcode, then its arguments, each a
// whole number of 32-bit words in the host's byte order: a uint, an object or new_id as its id
// (0 for a null object), a string as its length with the NUL and the bytes padded to a word.
// An fd argument takes no room in the message: the descriptor travels beside it (SCM_RIGHTS),
// in order. Ids below 0xff000000 are ours and only ever grow, so none is used twice; the
// compositor makes the offers, with ids from 0xff000000 up.
#include "wayland_data_control.hpp"

#include "desktop.hpp"
#include "platform_internal.hpp"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using std::uint32_t;

// Opcodes, from wayland.xml and the two data-control descriptions (ext_data_control_v1 has
// the requests and events of zwlr_data_control_v1, in the same order; zwlr_data_control_v1
// has the primary selection from version 2 on).
constexpr uint32_t display_id = 1;
enum : uint32_t { display_sync = 0, display_get_registry = 1 };        // wl_display requests
enum : uint32_t { display_error = 0, display_delete_id = 1 };          // wl_display events
enum : uint32_t { registry_bind = 0 };                                 // wl_registry request
enum : uint32_t { registry_global = 0 };                               // wl_registry event
enum : uint32_t { callback_done = 0 };                                 // wl_callback event
enum : uint32_t { manager_create_data_source = 0, manager_get_data_device = 1 };
enum : uint32_t { device_set_selection = 0, device_set_primary_selection = 2 }; // device requests
enum : uint32_t { device_data_offer = 0, device_selection = 1, device_finished = 2, device_primary_selection = 3 };
enum : uint32_t { source_offer = 0, source_destroy = 1 };              // source requests
enum : uint32_t { source_send = 0, source_cancelled = 1 };             // source events
enum : uint32_t { offer_receive = 0, offer_destroy = 1 };              // offer requests
enum : uint32_t { offer_offer = 0 };                                   // offer event
constexpr uint32_t first_server_id = 0xff000000;

// The text types a reader takes, best first. A selection that offers none of them has no text.
constexpr const char* text_types[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
constexpr int text_type_count = 5;
// What our owner offers, in the order a client that takes the first type sees them.
constexpr const char* offered_types[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};
// One more type names the stored item the owner serves: a reader learns that a selection is
// ours without a transfer. A data-control reader sees nothing of a selection but its offer's
// types (no client, no process, no serial), so the mark has to be a type; its name says what it
// is to a user who meets it in a list of formats. No client asks for it by choice, and it
// carries no data.
constexpr char tag_prefix[] = "application/x-vorlix-owner-mark;item=";
// The type that marks a text as a secret, and what it holds: Klipper, CopyQ and cliphist (through
// wl-paste --watch) keep such a text out of their history.
constexpr char secret_type[] = "x-kde-passwordManagerHint";
constexpr char secret_hint[] = "secret";
constexpr std::size_t max_tag = 255;

// libwayland never sends a message over 4096 bytes, nor more than 28 descriptors at once.
constexpr std::size_t max_message = 4096;
constexpr std::size_t in_words = 4 * max_message / sizeof(uint32_t); // four whole messages
constexpr std::size_t out_words = max_message / sizeof(uint32_t);
constexpr int max_fds_per_read = 28;
constexpr int max_queued_fds = 2 * max_fds_per_read;
// Syncs sent and not yet answered: a call has at most two under way.
constexpr int max_syncs = 4;
// Our pipes and the pipes we write to hold this much, so that a large text moves in few
// system calls; where the kernel refuses it, the pipe keeps its size.
constexpr int pipe_bytes = 1 << 20;

struct offer_state {
    uint32_t id;        // the compositor's object, 0 for none
    unsigned types;     // bit i: text_types[i] is offered
    bool tagged;        // a tag type of a length we accept was offered
    char tag[max_tag + 1];
};

struct receiver {
    int fd;                 // the write end a paste gave us
    std::size_t sent;       // bytes of the text written so far
    plat_deadline deadline; // when it counts as stalled
};

// A paste the owner serves has the stall rule and no other deadline.
constexpr plat_budget paste_budget = {plat_no_deadline, plat_no_deadline};

// The one connection of this process.
struct connection {
    bool open;           // fd is the compositor's socket
    int fd;
    bool failed;         // lost, broken or too slow: every later call fails
    bool protocol_error; // the compositor reported an error of ours
    uint32_t next_id;
    uint32_t registry;
    uint32_t seat_name, ext_name, wlr_name; // registry names of the globals we bind
    uint32_t wlr_version;  // the version of zwlr_data_control_manager_v1 offered
    bool primary;          // the selection used is the primary one, as chosen when connecting
    bool primary_offered;  // a primary_selection event came: the compositor has that selection
    uint32_t seat, manager, device, source;
    uint32_t device_sync;  // the sync after get_data_device: once done, the selection is known
    uint32_t done_through; // every sync up to this id is done (requests are taken in order)
    uint32_t syncs[max_syncs]; // sent and not yet answered, oldest first: only their done counts
    int sync_count;
    offer_state introduced; // the latest data_offer, until a selection event takes it
    offer_state selection;  // the offer of the current selection
    bool source_cancelled;
    std::size_t served_length; // the owner's text
    uint32_t in[in_words];  // what has arrived and is not dispatched yet
    std::size_t in_bytes;
    int in_fds[max_queued_fds]; // descriptors that arrived, oldest first
    int in_fd_count;
    uint32_t out[out_words]; // requests not yet sent
    std::size_t out_count;   // words
    receiver* receivers;     // the owner's pastes under way, in memory of its own
    pollfd* polled;          // room for the socket and every receiver
    int receiver_count;
    int receiver_room;
    bool splice_refused; // the item's file cannot be spliced: it is served through our memory
};
connection wl;



std::size_t string_words(const char* s) { return 1 + (std::strlen(s) + 1 + 3) / 4; }

// Requests are built in place in the output buffer, which is sent by flush.
struct request {
    uint32_t* word;
    std::size_t at;
};

bool flush(int pass_fd, plat_deadline deadline);

// Starts a request with room for arg_words words of arguments. False when it cannot be queued.
bool begin(request* r, uint32_t object, uint32_t opcode, std::size_t arg_words, plat_deadline deadline)
{
    std::size_t words = 2 + arg_words;
    if (words > out_words) return false;
    if (wl.out_count + words > out_words && !flush(-1, deadline)) return false;
    r->word = wl.out + wl.out_count;
    r->word[0] = object;
    r->word[1] = static_cast<uint32_t>(words * 4) << 16 | opcode;
    r->at = 2;
    wl.out_count += words;
    return true;
}

void put(request* r, uint32_t value) { r->word[r->at++] = value; }

void put(request* r, const char* s)
{
    std::size_t bytes = std::strlen(s) + 1;
    std::size_t words = (bytes + 3) / 4;
    r->word[r->at++] = static_cast<uint32_t>(bytes);
    r->word[r->at + words - 1] = 0; // the padding
    std::memcpy(&r->word[r->at], s, bytes);
    r->at += words;
}

std::size_t words_of(uint32_t) { return 1; }
std::size_t words_of(const char* s) { return string_words(s); }

// Queues one request; its arguments are uints, object ids and strings, in their order.
template <class... Args>
bool queue(uint32_t object, uint32_t opcode, plat_deadline deadline, Args... arguments)
{
    request r;
    if (!begin(&r, object, opcode, (words_of(arguments) + ... + 0), deadline)) return false;
    (put(&r, arguments), ...);
    return true;
}

uint32_t new_id() { return wl.next_id++; }

void fail() { wl.failed = true; }

// Sends the queued requests, with pass_fd (when not -1) beside their first byte.
bool flush(int pass_fd, plat_deadline deadline)
{
    const char* bytes = reinterpret_cast<const char*>(wl.out);
    std::size_t length = wl.out_count * 4;
    std::size_t done = 0;
    while (done < length) {
        iovec iov = {const_cast<char*>(bytes + done), length - done};
        msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        union {
            cmsghdr align;
            char space[CMSG_SPACE(sizeof(int))];
        } control;
        if (pass_fd >= 0) {
            msg.msg_control = control.space;
            msg.msg_controllen = sizeof control.space;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
        }
        ssize_t n = sendmsg(wl.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            pass_fd = -1;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN && plat_wait_fd(wl.fd, POLLOUT, deadline) > 0) continue;
        fail();
        return false;
    }
    wl.out_count = 0;
    return true;
}

// Reading the arguments of an event, never past its end.
struct args {
    const uint32_t* word;
    std::size_t count;
    std::size_t at;
    bool bad;
};

uint32_t take_uint(args* a)
{
    if (a->at >= a->count) {
        a->bad = true;
        return 0;
    }
    return a->word[a->at++];
}

// The string, or null for a null string or a malformed one (then a->bad is set).
const char* take_string(args* a)
{
    std::size_t bytes = take_uint(a);
    if (a->bad || bytes == 0) return nullptr;
    std::size_t words = (bytes + 3) / 4;
    const char* s = reinterpret_cast<const char*>(a->word + a->at);
    if (words > a->count - a->at || s[bytes - 1] != '\0') {
        a->bad = true;
        return nullptr;
    }
    a->at += words;
    return s;
}

int take_fd()
{
    if (wl.in_fd_count == 0) return -1;
    int fd = wl.in_fds[0];
    --wl.in_fd_count;
    std::memmove(wl.in_fds, wl.in_fds + 1, static_cast<std::size_t>(wl.in_fd_count) * sizeof(int));
    return fd;
}

int text_type_index(const char* mime)
{
    for (int i = 0; i < text_type_count; ++i)
        if (std::strcmp(mime, text_types[i]) == 0) return i;
    return -1;
}

// An offer we no longer need; it goes with the next requests sent, or not at all when the
// buffer is full (the compositor drops it with the connection).
void destroy_offer(uint32_t id)
{
    if (id != 0 && wl.out_count + 2 <= out_words) queue(id, offer_destroy, 0);
}

// Room for one more receiver and its place in the owner's poll. False when memory runs out.
bool receiver_room()
{
    if (wl.receiver_count < wl.receiver_room) return true;
    int room = wl.receiver_room == 0 ? 16 : 2 * wl.receiver_room;
    auto* receivers = static_cast<receiver*>(std::realloc(wl.receivers, static_cast<std::size_t>(room) * sizeof(receiver)));
    if (receivers == nullptr) return false;
    wl.receivers = receivers;
    auto* polled = static_cast<pollfd*>(std::realloc(wl.polled, static_cast<std::size_t>(room + 1) * sizeof(pollfd)));
    if (polled == nullptr) return false;
    wl.polled = polled;
    wl.receiver_room = room;
    return true;
}

// Every paste is taken and served beside the others; only a process out of memory or of
// descriptors closes one unserved, and the reader then fails it as it fails a vanished owner.
void take_paste(const char* mime, int fd)
{
    bool serving = wl.source != 0 && !wl.source_cancelled;
    // The secret mark is six bytes, which an empty pipe takes in one write that cannot block.
    if (serving && mime != nullptr && plat_text_secret() && std::strcmp(mime, secret_type) == 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        while (write(fd, secret_hint, sizeof secret_hint - 1) < 0 && errno == EINTR) {}
        close(fd);
        return;
    }
    if (!serving || mime == nullptr || text_type_index(mime) < 0 || !receiver_room()) {
        close(fd); // the tag type and every other type get no data: the paste reads nothing
        return;
    }
    fd = plat_move_above_stderr(fd, true);
    if (fd < 0) return;
    // The receiver's end may block; we serve every paste at once and drop one that stalls.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (wl.served_length > 65536) fcntl(fd, F_SETPIPE_SZ, pipe_bytes); // past a pipe's usual size
    wl.receivers[wl.receiver_count++] = {fd, 0, plat_next_piece(paste_budget)};
}

// A done for a sync we sent and the compositor has not answered yet: it and every earlier one
// are done, as the compositor takes requests in order. A done for any other id is ignored.
void sync_done(uint32_t callback)
{
    for (int i = 0; i < wl.sync_count; ++i) {
        if (wl.syncs[i] != callback) continue;
        wl.done_through = callback;
        wl.sync_count -= i + 1;
        std::memmove(wl.syncs, wl.syncs + i + 1, static_cast<std::size_t>(wl.sync_count) * sizeof(uint32_t));
        return;
    }
}

void dispatch(uint32_t object, uint32_t opcode, args* a)
{
    if (object == display_id) {
        if (opcode == display_error) {
            wl.protocol_error = true;
            fail();
        }
        return; // delete_id: no id is ever used again, so nothing to free
    }
    if (object == wl.registry) {
        if (opcode != registry_global) return;
        uint32_t name = take_uint(a);
        const char* interface = take_string(a);
        uint32_t version = take_uint(a);
        if (a->bad || interface == nullptr) return;
        if (std::strcmp(interface, "wl_seat") == 0 && wl.seat_name == 0)
            wl.seat_name = name;
        else if (std::strcmp(interface, "ext_data_control_manager_v1") == 0)
            wl.ext_name = name;
        else if (std::strcmp(interface, "zwlr_data_control_manager_v1") == 0) {
            wl.wlr_name = name;
            wl.wlr_version = version;
        }
        return;
    }
    if (object == wl.device && wl.device != 0) {
        if (opcode == device_primary_selection) wl.primary_offered = true;
        if (opcode == device_data_offer) {
            uint32_t id = take_uint(a);
            if (a->bad) return;
            if (wl.introduced.id != wl.selection.id) destroy_offer(wl.introduced.id);
            wl.introduced = {};
            wl.introduced.id = id;
        } else if (opcode == (wl.primary ? device_primary_selection : device_selection)) {
            uint32_t id = take_uint(a);
            if (a->bad || id == wl.selection.id) return;
            destroy_offer(wl.selection.id);
            wl.selection = {};
            if (id != 0 && id == wl.introduced.id) wl.selection = wl.introduced;
            if (id == wl.introduced.id) wl.introduced = {};
        } else if (opcode == device_selection || opcode == device_primary_selection) {
            // The other selection's offer, which we never read: let it go at once, so that no
            // offer is left half known.
            uint32_t id = take_uint(a);
            if (a->bad || id == 0 || id != wl.introduced.id) return;
            destroy_offer(id);
            wl.introduced = {};
        } else if (opcode == device_finished) {
            fail(); // the seat is gone
        }
        return;
    }
    if (object == wl.source && wl.source != 0) {
        if (opcode == source_send) {
            const char* mime = take_string(a);
            int fd = take_fd();
            if (fd < 0) {
                fail(); // the descriptors no longer match the messages
                return;
            }
            take_paste(a->bad ? nullptr : mime, fd);
        } else if (opcode == source_cancelled) {
            wl.source_cancelled = true;
        }
        return;
    }
    if (object >= first_server_id) {
        if (opcode != offer_offer || object != wl.introduced.id) return;
        const char* mime = take_string(a);
        if (a->bad || mime == nullptr) return;
        int index = text_type_index(mime);
        if (index >= 0) {
            wl.introduced.types |= 1u << index;
        } else if (!wl.introduced.tagged && std::strncmp(mime, tag_prefix, sizeof tag_prefix - 1) == 0) {
            const char* tag = mime + sizeof tag_prefix - 1;
            std::size_t length = std::strlen(tag);
            if (length <= max_tag) {
                std::memcpy(wl.introduced.tag, tag, length + 1);
                wl.introduced.tagged = true;
            }
        }
        return;
    }
    // Left among our own objects: the seat, whose events we do not need, and the sync
    // callbacks, whose one event is done.
    if (opcode == callback_done) sync_done(object);
}

// Dispatches every whole message that has arrived.
void dispatch_arrived()
{
    std::size_t at = 0; // in words
    while (!wl.failed && wl.in_bytes - at * 4 >= 8) {
        uint32_t object = wl.in[at];
        uint32_t size = wl.in[at + 1] >> 16;
        uint32_t opcode = wl.in[at + 1] & 0xffff;
        if (size < 8 || size % 4 != 0 || size > max_message) {
            fail();
            return;
        }
        if (wl.in_bytes - at * 4 < size) break;
        args a = {wl.in + at + 2, size / 4 - 2, 0, false};
        dispatch(object, opcode, &a);
        at += size / 4;
    }
    wl.in_bytes -= at * 4;
    if (at != 0 && wl.in_bytes != 0) std::memmove(wl.in, wl.in + at, wl.in_bytes);
}

// Waits up to wait_ms (0: not at all) for the compositor, reads what it sent and dispatches
// it. 1 when something was read, 0 when nothing came, -1 when the connection failed or ended.
int read_events(int wait_ms)
{
    if (wl.failed) return -1;
    for (;;) {
        union {
            cmsghdr align;
            char space[CMSG_SPACE(sizeof(int) * max_fds_per_read)];
        } control;
        iovec iov = {reinterpret_cast<char*>(wl.in) + wl.in_bytes, sizeof wl.in - wl.in_bytes};
        msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.space;
        msg.msg_controllen = sizeof control.space;
        ssize_t n = recvmsg(wl.fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (wait_ms == 0) return 0;
            pollfd p = {wl.fd, POLLIN, 0};
            int ready = poll(&p, 1, wait_ms);
            if (ready > 0) continue;
            if (ready == 0 || errno == EINTR) return 0; // the caller knows its deadline
            fail();
            return -1;
        }
        if (n <= 0) { // the compositor has gone, or the connection broke
            fail();
            return -1;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                if (wl.in_fd_count == max_queued_fds) {
                    close(fd);
                    fail();
                } else {
                    wl.in_fds[wl.in_fd_count++] = fd;
                }
            }
        }
        if (msg.msg_flags & MSG_CTRUNC) fail();
        wl.in_bytes += static_cast<std::size_t>(n);
        dispatch_arrived();
        return wl.failed ? -1 : 1;
    }
}

uint32_t queue_sync(plat_deadline deadline)
{
    if (wl.sync_count == max_syncs) return 0;
    uint32_t callback = new_id();
    if (!queue(display_id, display_sync, deadline, callback)) return 0;
    wl.syncs[wl.sync_count++] = callback;
    return callback;
}

// Sends what is queued and waits until the compositor has answered callback. A compositor
// that does not answer in time has failed.
bool await_done(uint32_t callback, plat_deadline deadline)
{
    if (!wl.open || wl.failed || callback == 0) return false;
    if (wl.out_count != 0 && !flush(-1, deadline)) return false;
    while (wl.done_through < callback) {
        int got = read_events(plat_ms_left(deadline));
        if (got < 0) return false;
        if (got == 0 && plat_ms_left(deadline) == 0) {
            fail();
            return false;
        }
    }
    return true;
}

// Connected, and the current selection known as of what the compositor has sent so far.
bool selection_known(plat_deadline deadline)
{
    if (!await_done(wl.device_sync, deadline)) return false;
    int got;
    while ((got = read_events(0)) > 0) {}
    return got == 0;
}

bool socket_address(const char* display, sockaddr_un* address)
{
    // As every Wayland client does, no name at all means the first compositor of this user.
    if (display == nullptr) display = "wayland-0";
    if (display[0] == '\0') return false;
    *address = {};
    address->sun_family = AF_UNIX;
    int length;
    if (display[0] == '/') {
        length = std::snprintf(address->sun_path, sizeof address->sun_path, "%s", display);
    } else {
        const char* dir = std::getenv("XDG_RUNTIME_DIR");
        if (dir == nullptr || dir[0] == '\0') return false;
        length = std::snprintf(address->sun_path, sizeof address->sun_path, "%s/%s", dir, display);
    }
    return length > 0 && static_cast<std::size_t>(length) < sizeof address->sun_path;
}

void close_receiver(int i)
{
    close(wl.receivers[i].fd);
    wl.receivers[i] = wl.receivers[--wl.receiver_count];
}

// One piece of the item through our own memory, for a file the kernel cannot splice into a
// pipe: what write returns, 0 when the file ends before at + 1.
ssize_t copy_piece(int to, int item, std::size_t at, std::size_t count)
{
    char piece[65536];
    ssize_t got = pread(item, piece, count < sizeof piece ? count : sizeof piece, static_cast<off_t>(at));
    if (got <= 0) return got;
    return write(to, piece, static_cast<std::size_t>(got));
}

// Sends the receiver what it can take now, from the item's file, never from a mapping of it:
// a file cut by another program then reads short instead of killing the owner. 1 while the
// receiver has more to take, 0 once it is finished with (all sent, gone, or stalled past its
// deadline), -1 when the file ends before the length served: the item was cut.
int feed(receiver* r, int item, std::size_t length)
{
    while (r->sent < length) {
        ssize_t n;
        if (!wl.splice_refused) {
            off_t at = static_cast<off_t>(r->sent);
            APIRET refused;
            if (plat_fault("sendfile", &refused)) {
                errno = static_cast<int>(refused);
                n = -1;
            } else {
                n = sendfile(r->fd, item, &at, length - r->sent);
            }
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                wl.splice_refused = true;
                continue;
            }
        } else {
            n = copy_piece(r->fd, item, r->sent, length - r->sent);
        }
        if (n > 0) {
            r->sent += static_cast<std::size_t>(n);
            r->deadline = plat_next_piece(paste_budget);
            continue;
        }
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return plat_ms_left(r->deadline) > 0 ? 1 : 0;
        return 0; // the reader has gone, or the file cannot be read
    }
    return 0;
}

// Gives the selection up before the owner ends without having served a whole text: a reader
// then sees its offer replaced before the end of its pipe, and fails the paste.
uint32_t set_selection_request() { return wl.primary ? device_set_primary_selection : device_set_selection; }

void withdraw_source()
{
    plat_deadline deadline = plat_budget_for_call().answer;
    if (!wl.failed && !wl.source_cancelled && queue(wl.source, source_destroy, deadline))
        await_done(queue_sync(deadline), deadline);
}

// The owner serves as many pastes at once as it may have descriptors.
void raise_descriptor_limit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// The end of the pipe ends the text only if the offer read was still the selection when the
// compositor answered a sync sent after it. The protocol carries no length: a source that is
// replaced (cancelled by another copy, cleared, or gone with its client) closes its end, which
// looks like the end of a whole text; the compositor's news of the replacement comes before
// that answer.
//
// A source killed while it writes closes its pipe a moment before its connection to the
// compositor, which may answer the first sync before it has seen that connection go: a second
// sync, sent only once the first is answered, is answered in a later turn of the compositor,
// by which the gone client has been dealt with.
bool read_whole(uint32_t offer, const plat_budget& budget)
{
    plat_deadline deadline = plat_next_piece(budget);
    for (int turn = 0; turn < 2; ++turn)
        if (!await_done(queue_sync(deadline), deadline) || wl.selection.id != offer) return false;
    return true;
}

} // namespace

int plat_wayland_connect(const char* display, const plat_budget& budget)
{
    plat_wayland_disconnect();
    plat_deadline deadline = budget.answer;
    sockaddr_un address;
    if (!socket_address(display, &address)) return -1;
    int fd = plat_move_above_stderr(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), true);
    if (fd < 0) return -1;
    if (plat_connect_until(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address, deadline) != 0) {
        close(fd);
        return -1;
    }
    wl.open = true;
    wl.fd = fd;
    wl.next_id = 2;

    wl.registry = new_id();
    wl.primary = plat_selection() == plat_selection_kind::primary;
    if (!queue(display_id, display_get_registry, deadline, wl.registry) ||
        !await_done(queue_sync(deadline), deadline) || wl.seat_name == 0 || (wl.ext_name == 0 && wl.wlr_name == 0)) {
        plat_wayland_disconnect();
        return -1;
    }
    // A compositor whose data-control lacks the primary selection offers none that we can use.
    if (wl.primary && wl.ext_name == 0 && wl.wlr_version < 2) {
        plat_wayland_disconnect();
        return -1;
    }

    // The binds and the data device go out now; the first call that needs the selection waits
    // for their answer, so the owner, which does not, saves a round trip.
    const char* manager_interface = wl.ext_name != 0 ? "ext_data_control_manager_v1" : "zwlr_data_control_manager_v1";
    uint32_t manager_name = wl.ext_name != 0 ? wl.ext_name : wl.wlr_name;
    uint32_t manager_version = wl.ext_name == 0 && wl.primary ? 2u : 1u;
    wl.seat = new_id();
    wl.manager = new_id();
    wl.device = new_id();
    bool queued = queue(wl.registry, registry_bind, deadline, wl.seat_name, "wl_seat", 1u, wl.seat) &&
                  queue(wl.registry, registry_bind, deadline, manager_name, manager_interface, manager_version, wl.manager) &&
                  queue(wl.manager, manager_get_data_device, deadline, wl.device, wl.seat);
    wl.device_sync = queued ? queue_sync(deadline) : 0;
    if (wl.device_sync == 0 || !flush(-1, deadline)) {
        plat_wayland_disconnect();
        return -1;
    }
    // A compositor that has the primary selection sends it as soon as the device is made; one
    // that sends none by the sync after it has no primary selection, whatever its version says.
    if (wl.primary && (!selection_known(deadline) || !wl.primary_offered)) {
        plat_wayland_disconnect();
        return -1;
    }
    return 0;
}

void plat_wayland_disconnect()
{
    if (wl.open) close(wl.fd);
    for (int i = 0; i < wl.in_fd_count; ++i) close(wl.in_fds[i]);
    for (int i = 0; i < wl.receiver_count; ++i) close(wl.receivers[i].fd);
    std::free(wl.receivers);
    std::free(wl.polled);
    wl.receivers = nullptr;
    wl.polled = nullptr;
    wl.open = false;
    wl.failed = wl.protocol_error = false;
    wl.next_id = wl.registry = wl.seat_name = wl.ext_name = wl.wlr_name = wl.wlr_version = 0;
    wl.primary = wl.primary_offered = false;
    wl.seat = wl.manager = wl.device = wl.source = wl.device_sync = wl.done_through = 0;
    wl.sync_count = 0;
    wl.introduced = {};
    wl.selection = {};
    wl.source_cancelled = wl.splice_refused = false;
    wl.served_length = wl.in_bytes = wl.out_count = 0;
    wl.in_fd_count = wl.receiver_count = wl.receiver_room = 0;
}

namespace {
constexpr char handover_variable[] = "VORLIX_WAYLAND_CONNECTION";
constexpr int handover_fields = 12; // the pid, the descriptor and ten of the connection's state
bool adopt_tried = false;

// The fields of the word, in hex: false unless there are exactly count of them, each fitting in
// 32 bits but the first (a pid), and nothing else.
bool parse_handover(const char* value, unsigned long long* fields, int count)
{
    const char* p = value;
    for (int i = 0; i < count; ++i) {
        if (!plat_parse_hex(p, &fields[i], &p) || (i > 0 && fields[i] > 0xffffffffull)) return false;
        if (*p != (i + 1 < count ? ':' : '\0')) return false;
        ++p;
    }
    return true;
}

// A socket of ours that is a stream connected to the compositor at address.
bool connected_to(int fd, const sockaddr_un& address)
{
    int type = 0;
    socklen_t type_length = sizeof type;
    sockaddr_un peer = {};
    socklen_t peer_length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM) return false;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 || peer.sun_family != AF_UNIX)
        return false;
    std::size_t path_length = peer_length > offsetof(sockaddr_un, sun_path) ? peer_length - offsetof(sockaddr_un, sun_path) : 0;
    return path_length > 0 && path_length <= sizeof peer.sun_path &&
           std::strncmp(peer.sun_path, address.sun_path, sizeof peer.sun_path) == 0;
}
} // namespace

bool plat_wayland_handover_entry(char* out, std::size_t capacity, int* fd)
{
    // Requests still queued (an offer let go) go first, so that the program starts on an
    // empty buffer.
    if (wl.open && !wl.failed && wl.out_count != 0) flush(-1, plat_budget_for_call().answer);
    bool quiet = wl.open && !wl.failed && wl.source == 0 && wl.receiver_count == 0 && wl.in_bytes == 0 &&
                 wl.in_fd_count == 0 && wl.out_count == 0 && wl.sync_count == 0 && wl.device_sync != 0 &&
                 wl.done_through >= wl.device_sync && wl.introduced.id == 0 && !wl.selection.tagged;
    if (!quiet || out == nullptr || fd == nullptr) return false;
    unsigned flags = (wl.primary ? 1u : 0u) | (wl.primary_offered ? 2u : 0u);
    int n = std::snprintf(out, capacity, "%s=%llx:%x:%x:%x:%x:%x:%x:%x:%x:%x:%x:%x", handover_variable,
                          static_cast<unsigned long long>(getpid()), static_cast<unsigned>(wl.fd), wl.next_id,
                          wl.registry, wl.seat, wl.manager, wl.device, wl.device_sync, wl.done_through, flags,
                          wl.selection.id, wl.selection.types);
    if (n <= 0 || static_cast<std::size_t>(n) >= capacity) return false;
    *fd = wl.fd;
    return true;
}

const char* plat_wayland_handover_name() { return handover_variable; }

namespace {
// The socket that our parent's word names, with the word's fields: -1 when there is no word, it
// is not our parent's, or its descriptor is no socket of ours (a standard stream never is).
int inherited_socket(unsigned long long* fields)
{
    const char* value = std::getenv(handover_variable);
    if (value == nullptr || !parse_handover(value, fields, handover_fields) ||
        fields[0] != static_cast<unsigned long long>(getppid()))
        return -1;
    int fd = static_cast<int>(fields[1]);
    struct stat st;
    if (fd <= 2 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    return fd;
}
} // namespace

void plat_wayland_claim_inherited()
{
    unsigned long long f[handover_fields];
    int fd = adopt_tried ? -1 : inherited_socket(f);
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

int plat_wayland_adopt(const char* display)
{
    if (adopt_tried) return -1;
    adopt_tried = true;
    unsigned long long f[handover_fields];
    int fd = inherited_socket(f);
    if (fd < 0) return -1;
    uint32_t next_id = static_cast<uint32_t>(f[2]), registry = static_cast<uint32_t>(f[3]);
    uint32_t seat = static_cast<uint32_t>(f[4]), manager = static_cast<uint32_t>(f[5]);
    uint32_t device = static_cast<uint32_t>(f[6]), device_sync = static_cast<uint32_t>(f[7]);
    uint32_t done_through = static_cast<uint32_t>(f[8]), flags = static_cast<uint32_t>(f[9]);
    uint32_t offer = static_cast<uint32_t>(f[10]), types = static_cast<uint32_t>(f[11]);
    sockaddr_un address;
    // Our own ids are below the compositor's and were handed out in order: the registry, the
    // seat, the manager, the device, then the sync that made the selection known.
    bool sound = socket_address(display, &address) && registry >= 2 && seat > registry && manager > seat &&
                 device > manager && device_sync > device && done_through >= device_sync && next_id > done_through &&
                 next_id < first_server_id && flags <= 3 && (offer == 0 || offer >= first_server_id) &&
                 types < (1u << text_type_count) && (offer != 0 || types == 0) &&
                 ((flags & 1) != 0) == (plat_selection() == plat_selection_kind::primary);
    if (!sound || !connected_to(fd, address)) {
        close(fd);
        return -1;
    }
    if (wl.open && wl.fd == fd) wl.open = false; // a copy of the parent's state names it too: kept
    plat_wayland_disconnect();
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    wl.open = true;
    wl.fd = fd;
    wl.next_id = next_id;
    wl.registry = registry;
    wl.seat = seat;
    wl.manager = manager;
    wl.device = device;
    wl.device_sync = device_sync;
    wl.done_through = done_through;
    wl.primary = (flags & 1) != 0;
    wl.primary_offered = (flags & 2) != 0;
    wl.selection.id = offer;
    wl.selection.types = types;
    return 0;
}

int plat_wayland_has_text(const plat_budget& budget)
{
    if (!selection_known(budget.answer)) return -1;
    return wl.selection.id != 0 && wl.selection.types != 0 ? 1 : 0;
}

int plat_wayland_owner_tag(char* out, std::size_t capacity, const plat_budget& budget)
{
    if (!selection_known(budget.answer)) return -1;
    if (wl.selection.id == 0 || !wl.selection.tagged) return 0;
    std::size_t length = std::strlen(wl.selection.tag);
    if (out == nullptr || length >= capacity) return -1;
    std::memcpy(out, wl.selection.tag, length + 1);
    return 1;
}

int plat_wayland_read_text(char* buffer, std::size_t capacity, std::size_t* length, const plat_budget& budget)
{
    if (length == nullptr || (buffer == nullptr && capacity != 0)) return -1;
    *length = 0;
    if (!selection_known(budget.answer)) return -1;
    if (wl.selection.id == 0 || wl.selection.types == 0) return 1;
    int type = 0;
    while (!(wl.selection.types & 1u << type)) ++type;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    int in = plat_move_above_stderr(fds[0], true);
    int out = plat_move_above_stderr(fds[1], true);
    if (in < 0 || out < 0) {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        return -1;
    }
    // Only our end waits without blocking: the owner's end is as the owner expects a pipe.
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    fcntl(in, F_SETPIPE_SZ, pipe_bytes);
    uint32_t offer = wl.selection.id;
    bool sent = queue(offer, offer_receive, budget.answer, text_types[type]) && flush(out, budget.answer);
    close(out); // from here on the end of the transfer is the owner closing its copy
    if (!sent) {
        close(in);
        return -1;
    }

    // The first bytes within the answer deadline, every later piece by the stall rule. The
    // connection is read beside the pipe: the compositor going, or the offer replaced, ends the
    // read as a failure at once, whatever the pipe still brings.
    plat_deadline deadline = budget.answer;
    std::size_t total = 0;
    int rc = -1;
    for (;;) {
        // Once the buffer is full, one byte more is enough to know the text does not fit.
        char past;
        char* at = total < capacity ? buffer + total : &past;
        std::size_t room = total < capacity ? capacity - total : 1;
        ssize_t n = read(in, at, room);
        // A reader held up past its own stall deadline (stopped, or not run) may have been
        // dropped by an owner that keeps the same rule, as ours does, and a dropped paste ends
        // short: what still comes is not known to be whole.
        if (n >= 0 && plat_ms_left(deadline) == 0) break;
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            plat_fill_ahead_note(total);
            // Longer than the caller can keep: taken, and known not to be whole by its length.
            if (total > capacity) {
                rc = 0;
                break;
            }
            deadline = plat_next_piece(budget);
            continue;
        }
        if (n == 0) {
            // Whole unless the compositor says otherwise: what helps the caller with it can go
            // on while the compositor is asked.
            plat_give_ahead_ended(total);
            rc = read_whole(offer, budget) ? 0 : -1;
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) break;
        pollfd polled[2] = {{in, POLLIN, 0}, {wl.fd, POLLIN, 0}};
        if (plat_poll_until(polled, 2, deadline) <= 0) break; // the owner stalled, or never began
        if (polled[1].revents != 0 && (read_events(0) < 0 || wl.selection.id != offer)) break;
    }
    close(in);
    *length = total;
    return rc;
}

int plat_wayland_clear(const plat_budget& budget)
{
    if (!wl.open || wl.failed) return -1;
    return queue(wl.device, set_selection_request(), budget.answer, 0u) &&
                   await_done(queue_sync(budget.answer), budget.answer)
               ? 0
               : -1;
}

int plat_wayland_serve(int item, std::size_t length, const char* tag, int confirm_fd, plat_deadline clear_at)
{
    auto give_up = [confirm_fd] {
        if (confirm_fd >= 0) close(confirm_fd);
        return -1;
    };
    if (!wl.open || wl.failed || wl.source != 0 || item < 0 || tag == nullptr || std::strlen(tag) > max_tag ||
        !receiver_room())
        return give_up();
    // A paste whose reader has gone is an error of that write, never the end of the owner.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    raise_descriptor_limit();

    // Taking the selection is this call's one wait with a deadline; serving has none.
    plat_deadline deadline = plat_budget_for_call().answer;
    char tag_type[sizeof tag_prefix + max_tag];
    std::snprintf(tag_type, sizeof tag_type, "%s%s", tag_prefix, tag);
    wl.source = new_id();
    wl.source_cancelled = false;
    wl.served_length = length;
    bool queued = queue(wl.manager, manager_create_data_source, deadline, wl.source);
    for (const char* type : offered_types) queued = queued && queue(wl.source, source_offer, deadline, type);
    if (plat_text_secret()) queued = queued && queue(wl.source, source_offer, deadline, secret_type);
    queued = queued && queue(wl.source, source_offer, deadline, static_cast<const char*>(tag_type)) &&
             queue(wl.device, set_selection_request(), deadline, wl.source);
    // Taken, and not already lost to another client, once the sync after it is answered.
    if (!queued || !await_done(queue_sync(deadline), deadline) || wl.source_cancelled) {
        if (!wl.failed && queue(wl.source, source_destroy, deadline)) flush(-1, deadline);
        return give_up();
    }
    if (confirm_fd >= 0) {
        char byte = 1;
        while (write(confirm_fd, &byte, 1) < 0 && errno == EINTR) {}
        close(confirm_fd);
    }

    // Pastes are served side by side until the selection is lost or the compositor goes; a
    // paste already under way is finished first. An item cut under us ends the owner: what
    // cannot be served whole is not served as if it were.
    bool listening = true;
    bool cut = false;
    bool cleared = false;
    while (!cut && !cleared) {
        for (int i = 0; i < wl.receiver_count && !cut;) {
            int fed = feed(&wl.receivers[i], item, length);
            if (fed > 0)
                ++i;
            else if (fed == 0)
                close_receiver(i);
            else
                cut = true;
        }
        if (cut) break;
        if (wl.source_cancelled) listening = false;
        if (!listening && wl.receiver_count == 0) break;
        // At the clear time pastes under way are dropped with the source, as for a cut item.
        if (listening && clear_at > 0 && plat_ms_left(clear_at) == 0) {
            cleared = true;
            break;
        }

        int count = 0;
        if (listening) wl.polled[count++] = {wl.fd, POLLIN, 0};
        plat_deadline next = plat_no_deadline;
        for (int i = 0; i < wl.receiver_count; ++i) {
            wl.polled[count++] = {wl.receivers[i].fd, POLLOUT, 0};
            if (next < 0 || wl.receivers[i].deadline < next) next = wl.receivers[i].deadline;
        }
        if (listening && clear_at > 0 && (next < 0 || clear_at < next)) next = clear_at;
        int ready = plat_poll_until(wl.polled, static_cast<nfds_t>(count), next);
        if (ready < 0) break;
        if (listening && ready > 0 && wl.polled[0].revents != 0 && read_events(0) < 0) listening = false;
    }
    if (cut || cleared) withdraw_source();
    while (wl.receiver_count > 0) close_receiver(0);
    if (wl.protocol_error) return -1;
    // A source the compositor cancelled meanwhile was no longer the selection: nothing cleared.
    return cleared && !wl.source_cancelled ? plat_served_until_clear : 0;
}
