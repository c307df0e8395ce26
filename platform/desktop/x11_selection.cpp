// The X11 CLIPBOARD or PRIMARY selection on the X11 wire.
//
// One connection per process, opened in the client's byte order ('l'), with the server's
// messages read into one buffer and its events kept, every one of them, while a reply is awaited.
// Requests queue in an output buffer and go out when the process waits, so a copy or a paste
// costs a few round trips: the connection setup travels with the extension query and every
// atom it needs. Large property values go straight between the caller's memory and the socket.
//
// Conversions made by this process land in a property of an unmapped window of its own. When
// an owner does not answer in time the window is destroyed and the next conversion makes a new
// one, so a late answer never passes for the answer to a later question.
#include "x11_selection.hpp"

#include "desktop.hpp"
#include "name_lookup.hpp"
#include "platform_internal.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the connection asks for little-endian messages and reads them as native integers");

namespace {
using std::size_t;
using std::uint16_t;
using std::uint32_t;
using std::uint8_t;

// Core requests.
constexpr uint8_t op_create_window = 1;
constexpr uint8_t op_change_window_attributes = 2;
constexpr uint8_t op_destroy_window = 4;
constexpr uint8_t op_intern_atom = 16;
constexpr uint8_t op_change_property = 18;
constexpr uint8_t op_get_property = 20;
constexpr uint8_t op_set_selection_owner = 22;
constexpr uint8_t op_get_selection_owner = 23;
constexpr uint8_t op_convert_selection = 24;
constexpr uint8_t op_send_event = 25;
constexpr uint8_t op_query_extension = 98;

// Events (the top bit of the code marks one sent by a client).
constexpr uint8_t property_notify = 28;
constexpr uint8_t selection_clear = 29;
constexpr uint8_t selection_request = 30;
constexpr uint8_t selection_notify = 31;
constexpr uint8_t property_new_value = 0;
constexpr uint8_t property_deleted = 1;

constexpr uint8_t bad_window = 3;
constexpr uint32_t atom_none = 0;
constexpr uint32_t atom_primary = 1;
constexpr uint32_t atom_atom = 4;
constexpr uint32_t atom_integer = 19;
constexpr uint32_t atom_string = 31;
constexpr uint32_t current_time = 0;
constexpr uint32_t cw_override_redirect = 1u << 9;
constexpr uint32_t cw_event_mask = 1u << 11;
constexpr uint32_t property_change_mask = 1u << 22;
constexpr uint8_t prop_mode_replace = 0;
// A GetProperty length (in 4-byte units) that takes any value whole.
constexpr uint32_t whole_value = 0x3fffffff;

// The atoms every call may need, interned together when the connection is made.
enum atom_index {
    a_clipboard,
    a_targets,
    a_timestamp,
    a_multiple,
    a_utf8_string,
    a_text,
    a_text_plain_utf8,
    a_text_plain,
    a_incr,
    a_atom_pair,
    a_clipboard_manager,
    a_save_targets,
    a_tag,      // the property that names the text our owner serves
    a_transfer, // the property on our window that conversions are written into
    a_secret_hint, // the target that marks a text as a secret for clipboard managers
    atom_count
};
const char* const atom_names[atom_count] = {
    "CLIPBOARD", "TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING", "TEXT", "text/plain;charset=utf-8",
    "text/plain", "INCR", "ATOM_PAIR", "CLIPBOARD_MANAGER", "SAVE_TARGETS", "_VORLIX_TAG", "_VORLIX_SELECTION",
    "x-kde-passwordManagerHint",
};
// What that target holds: Klipper, CopyQ and cliphist keep such a text out of their history.
constexpr char secret_hint[] = "secret";

// The connection. fd is -1 when there is none; a connection that failed is closed at once, so
// every later call fails quickly instead of reading a stream it has lost its place in.
int fd = -1;
uint32_t atoms[atom_count];
uint32_t selection_atom; // CLIPBOARD or PRIMARY, as the process chose when it connected
uint32_t id_base, id_mask, id_next;
uint32_t root;
uint32_t max_request_units;  // the longest request the server takes, in 4-byte units
uint8_t big_requests_major;  // the BIG-REQUESTS extension's opcode, 0 when the server lacks it
bool big_requests;           // enabled: requests longer than 65535 units carry a 32-bit length
uint32_t sequence;           // requests sent; the server reports its low 16 bits
uint32_t reading_window;     // where conversions land, 0 until the first one

// What the server sent that has not been consumed yet.
unsigned char input[65536];
size_t input_start, input_end;
// Requests not sent yet.
unsigned char output[16384];
size_t output_length;
// Events that arrived while a reply was awaited, oldest first, in a ring that grows as they come:
// only the selection and property events are kept, and none is ever dropped.
using event_bytes = unsigned char[32];
event_bytes* events;
size_t event_room, event_first, event_count;

// The budget of the public call under way, which every wait on the server or on another client
// reads: budget.answer for a first answer, the next piece's deadline for a transfer that moves.
// The owner's loop runs with none, as it outlives a slow server.
plat_budget call = {plat_no_deadline, plat_no_deadline};

plat_deadline answer_deadline() { return call.answer; }
plat_deadline piece_deadline() { return call.answer < 0 ? plat_no_deadline : plat_next_piece(call); }

void put16(unsigned char* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint16_t get16(const unsigned char* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t get32(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
size_t pad4(size_t n) { return (4 - (n & 3)) & 3; }

void forget_connection_state()
{
    sequence = 0;
    reading_window = 0;
    input_start = input_end = 0;
    output_length = 0;
    event_first = event_count = 0;
    big_requests = false;
    big_requests_major = 0;
}

void drop_connection()
{
    if (fd >= 0) close(fd);
    fd = -1;
    forget_connection_state();
}

int wait_socket(short what, plat_deadline deadline) { return plat_wait_fd(fd, what, deadline); }

// Sends every byte of the vectors; each write that moves renews the piece deadline. Drops the
// connection and returns false when the server stops taking bytes or the socket fails.
bool send_vectors(iovec* vectors, int count)
{
    plat_deadline deadline = piece_deadline();
    while (count > 0) {
        if (vectors->iov_len == 0) {
            ++vectors;
            --count;
            continue;
        }
        msghdr message = {};
        message.msg_iov = vectors;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN && wait_socket(POLLOUT, deadline) > 0) continue;
            drop_connection();
            return false;
        }
        deadline = piece_deadline();
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= vectors->iov_len) {
            done -= vectors->iov_len;
            ++vectors;
            --count;
        }
        if (count > 0) {
            vectors->iov_base = static_cast<char*>(vectors->iov_base) + done;
            vectors->iov_len -= done;
        }
    }
    return true;
}

bool flush()
{
    if (fd < 0) return false;
    if (output_length == 0) return true;
    iovec v = {output, output_length};
    output_length = 0;
    return send_vectors(&v, 1);
}

// Queues one request; returns its sequence number (0 when the connection is gone).
uint32_t queue_request(const unsigned char* bytes, size_t length)
{
    if (fd < 0) return 0;
    if (output_length + length > sizeof output && !flush()) return 0;
    std::memcpy(output + output_length, bytes, length);
    output_length += length;
    return ++sequence;
}

// Reads what the server has sent into the input buffer, waiting until deadline for at least
// one byte: 1 read, 0 deadline passed, -1 the connection ended (and is dropped).
int fill_input(plat_deadline deadline)
{
    if (input_start == input_end) {
        input_start = input_end = 0;
    } else if (sizeof input - input_end < 4096) {
        std::memmove(input, input + input_start, input_end - input_start);
        input_end -= input_start;
        input_start = 0;
    }
    for (;;) {
        ssize_t n = read(fd, input + input_end, sizeof input - input_end);
        if (n > 0) {
            input_end += static_cast<size_t>(n);
            return 1;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            int ready = wait_socket(POLLIN, deadline);
            if (ready > 0) continue;
            if (ready == 0) return 0;
        }
        drop_connection();
        return -1;
    }
}

// Reads length bytes of the stream into to (or drops them when to is null). With renew, every
// read that moves renews the deadline as the next piece's, so a large value that keeps coming is
// never cut before the call's end. Drops the connection on failure, a passed deadline included:
// the stream is then mid-message.
bool read_stream(unsigned char* to, size_t length, plat_deadline deadline, bool renew)
{
    while (length > 0) {
        size_t have = input_end - input_start;
        if (have > 0) {
            size_t n = have < length ? have : length;
            if (to) {
                std::memcpy(to, input + input_start, n);
                to += n;
            }
            input_start += n;
            length -= n;
            continue;
        }
        if (to && length >= sizeof input / 2) {
            // A large value goes from the socket to its place in one copy.
            ssize_t n = read(fd, to, length);
            if (n > 0) {
                to += n;
                length -= static_cast<size_t>(n);
                if (renew) deadline = piece_deadline();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN && wait_socket(POLLIN, deadline) > 0) continue;
            drop_connection();
            return false;
        }
        int rc = fill_input(deadline);
        if (rc <= 0) {
            if (rc == 0) drop_connection();
            return false;
        }
        if (renew) deadline = piece_deadline();
    }
    return true;
}

// False when there is no memory left for it: the connection is then dropped, as an event lost
// would leave a requestor unanswered.
bool keep_event(const unsigned char* message)
{
    uint8_t code = message[0] & 0x7f;
    if (code < property_notify || code > selection_notify) return true;
    if (event_count == event_room) {
        size_t room = event_room == 0 ? 64 : event_room * 2;
        auto* grown = static_cast<event_bytes*>(std::malloc(room * sizeof(event_bytes)));
        if (grown == nullptr) return false;
        for (size_t i = 0; i < event_count; ++i)
            std::memcpy(grown[i], events[(event_first + i) % event_room], sizeof(event_bytes));
        std::free(events);
        events = grown;
        event_room = room;
        event_first = 0;
    }
    std::memcpy(events[(event_first + event_count) % event_room], message, 32);
    ++event_count;
    return true;
}

// What the owner's loop does with an error for a request of its own; nothing elsewhere.
void note_error(const unsigned char* error);

// Reads the next message into message[32]; a reply's body is left in the stream.
// 1 read, 0 deadline passed (the stream is still whole), -1 the connection is gone.
int next_message(unsigned char* message, plat_deadline deadline)
{
    while (input_end - input_start < 32) {
        int rc = fill_input(deadline);
        if (rc <= 0) return rc;
    }
    std::memcpy(message, input + input_start, 32);
    input_start += 32;
    return 1;
}

size_t reply_body_length(const unsigned char* reply) { return static_cast<size_t>(get32(reply + 4)) * 4; }

bool skip_body(const unsigned char* reply) { return read_stream(nullptr, reply_body_length(reply), piece_deadline(), true); }

// Sends what is queued and waits for the answer to request seq: 1 with its first 32 bytes in
// reply (the body still to be read), 0 when the server answered with an error (in reply), -1
// when the connection failed or the server did not answer in time (the connection is dropped:
// its stream can no longer be trusted).
int await_reply(uint32_t seq, unsigned char* reply, plat_deadline deadline)
{
    if (seq == 0 || !flush()) return -1;
    for (;;) {
        int rc = next_message(reply, deadline);
        if (rc <= 0) {
            drop_connection();
            return -1;
        }
        bool ours = get16(reply + 2) == static_cast<uint16_t>(seq);
        if (reply[0] == 1) {
            if (ours) return 1;
            if (!skip_body(reply)) return -1;
        } else if (reply[0] == 0) {
            if (ours) return 0;
            note_error(reply);
        } else if (!keep_event(reply)) {
            drop_connection();
            return -1;
        }
    }
}

int await_reply(uint32_t seq, unsigned char* reply) { return await_reply(seq, reply, answer_deadline()); }

// The next event, from the queue or the server, after sending what is queued: 1 with it in
// event[32], 0 at the deadline (-1 waits for ever), -1 when the connection is gone.
int next_event(unsigned char* event, plat_deadline deadline)
{
    if (!flush()) return -1;
    if (event_count > 0) {
        std::memcpy(event, events[event_first], 32);
        event_first = (event_first + 1) % event_room;
        --event_count;
        return 1;
    }
    for (;;) {
        int rc = next_message(event, deadline);
        if (rc <= 0) return rc;
        if (event[0] == 1) {
            if (!skip_body(event)) return -1; // a reply nobody waits for any more
        } else if (event[0] == 0) {
            note_error(event);
        } else {
            uint8_t code = event[0] & 0x7f;
            if (code >= property_notify && code <= selection_notify) return 1;
        }
    }
}

uint32_t new_id()
{
    uint32_t shift = static_cast<uint32_t>(__builtin_ctz(id_mask));
    return id_base | ((id_next++ << shift) & id_mask);
}

// An InputOnly window that is never mapped and that no window manager manages.
uint32_t create_window(uint32_t event_mask)
{
    uint32_t window = new_id();
    unsigned char r[40] = {op_create_window, 0};
    put16(r + 2, 10);
    put32(r + 4, window);
    put32(r + 8, root);
    put16(r + 16, 1); // width
    put16(r + 18, 1); // height
    put16(r + 22, 2); // InputOnly
    put32(r + 28, cw_override_redirect | cw_event_mask);
    put32(r + 32, 1);
    put32(r + 36, event_mask);
    return queue_request(r, sizeof r) ? window : 0;
}

uint32_t destroy_window(uint32_t window)
{
    unsigned char r[8] = {op_destroy_window, 0};
    put16(r + 2, 2);
    put32(r + 4, window);
    return queue_request(r, sizeof r);
}

uint32_t select_events(uint32_t window, uint32_t mask)
{
    unsigned char r[16] = {op_change_window_attributes, 0};
    put16(r + 2, 4);
    put32(r + 4, window);
    put32(r + 8, cw_event_mask);
    put32(r + 12, mask);
    return queue_request(r, sizeof r);
}

// The longest value one ChangeProperty carries, in bytes.
size_t property_capacity()
{
    size_t header = big_requests ? 28 : 24;
    size_t units = big_requests ? max_request_units : (max_request_units < 65535 ? max_request_units : 65535);
    return (units * 4 - header) & ~static_cast<size_t>(3);
}

// ChangeProperty (replace) of bytes in format 8, 16 or 32. A large value is sent from where it
// lies, never copied into the output buffer. bytes must fit property_capacity().
uint32_t change_property(uint32_t window, uint32_t property, uint32_t type, uint8_t format, const void* data,
                         size_t bytes)
{
    if (fd < 0) return 0;
    unsigned char r[28] = {op_change_property, prop_mode_replace};
    size_t units = (24 + bytes + 3) / 4;
    size_t at = 4;
    if (units > 65535) {
        put32(r + 4, static_cast<uint32_t>(units + 1)); // BIG-REQUESTS: the length moves here
        at = 8;
    } else {
        put16(r + 2, static_cast<uint16_t>(units));
    }
    put32(r + at, window);
    put32(r + at + 4, property);
    put32(r + at + 8, type);
    r[at + 12] = format;
    put32(r + at + 16, static_cast<uint32_t>(bytes / (format / 8)));
    size_t header = at + 20;
    static const unsigned char zeros[4] = {0, 0, 0, 0};
    size_t total = header + bytes + pad4(bytes);
    if (total <= 1024) {
        unsigned char small[1024];
        std::memcpy(small, r, header);
        if (bytes > 0) std::memcpy(small + header, data, bytes);
        std::memcpy(small + header + bytes, zeros, pad4(bytes));
        return queue_request(small, total);
    }
    if (output_length + header > sizeof output && !flush()) return 0;
    std::memcpy(output + output_length, r, header);
    iovec v[3] = {{output, output_length + header}, {const_cast<void*>(data), bytes}, {const_cast<unsigned char*>(zeros), pad4(bytes)}};
    output_length = 0;
    if (!send_vectors(v, 3)) return 0;
    return ++sequence;
}

uint32_t get_property(uint32_t window, uint32_t property, uint32_t type, uint32_t long_length, bool remove)
{
    unsigned char r[24] = {op_get_property, static_cast<unsigned char>(remove ? 1 : 0)};
    put16(r + 2, 6);
    put32(r + 4, window);
    put32(r + 8, property);
    put32(r + 12, type);
    put32(r + 20, long_length);
    return queue_request(r, sizeof r);
}

uint32_t set_selection_owner(uint32_t window, uint32_t selection, uint32_t time)
{
    unsigned char r[16] = {op_set_selection_owner, 0};
    put16(r + 2, 4);
    put32(r + 4, window);
    put32(r + 8, selection);
    put32(r + 12, time);
    return queue_request(r, sizeof r);
}

uint32_t get_selection_owner(uint32_t selection)
{
    unsigned char r[8] = {op_get_selection_owner, 0};
    put16(r + 2, 2);
    put32(r + 4, selection);
    return queue_request(r, sizeof r);
}

uint32_t convert_selection(uint32_t requestor, uint32_t selection, uint32_t target, uint32_t property,
                           uint32_t time = current_time)
{
    unsigned char r[24] = {op_convert_selection, 0};
    put16(r + 2, 6);
    put32(r + 4, requestor);
    put32(r + 8, selection);
    put32(r + 12, target);
    put32(r + 16, property);
    put32(r + 20, time);
    return queue_request(r, sizeof r);
}

uint32_t send_selection_notify(uint32_t requestor, uint32_t time, uint32_t selection, uint32_t target,
                               uint32_t property)
{
    unsigned char r[44] = {op_send_event, 0};
    put16(r + 2, 11);
    put32(r + 4, requestor); // destination; the event mask (8) stays empty: the requestor gets it
    unsigned char* e = r + 12;
    e[0] = selection_notify;
    put32(e + 4, time);
    put32(e + 8, requestor);
    put32(e + 12, selection);
    put32(e + 16, target);
    put32(e + 20, property);
    return queue_request(r, sizeof r);
}

// A request whose only argument is a name (InternAtom with only-if-exists false, QueryExtension);
// every name we send is a constant of at most 32 bytes.
uint32_t name_request(uint8_t opcode, const char* name)
{
    size_t n = std::strlen(name);
    unsigned char r[8 + 32] = {opcode, 0};
    put16(r + 2, static_cast<uint16_t>(2 + (n + 3) / 4));
    put16(r + 4, static_cast<uint16_t>(n));
    std::memcpy(r + 8, name, n);
    return queue_request(r, 8 + n + pad4(n));
}

uint32_t intern_atom(const char* name) { return name_request(op_intern_atom, name); }
uint32_t query_extension(const char* name) { return name_request(op_query_extension, name); }

// The owner of CLIPBOARD: its window, 0 when nothing is owned, -1 on failure.
long long clipboard_owner()
{
    unsigned char reply[32];
    if (await_reply(get_selection_owner(selection_atom), reply) != 1) return -1;
    return get32(reply + 8);
}

// --- Connecting --------------------------------------------------------------------------

struct display_name {
    char host[256]; // empty for this machine's socket
    int number;
};

// ":N", ":N.S", "unix:N", "host:N" and "host:N.S" (an IPv6 host in brackets or not); the
// screen does not matter to a selection.
bool parse_display(const char* text, display_name* out)
{
    if (text == nullptr) return false;
    const char* colon = std::strrchr(text, ':');
    if (colon == nullptr) return false;
    size_t host_length = static_cast<size_t>(colon - text);
    if (host_length >= sizeof out->host || (host_length > 0 && colon[-1] == ':')) return false; // DECnet
    const char* p = colon + 1;
    if (*p < '0' || *p > '9') return false;
    long number = 0;
    while (*p >= '0' && *p <= '9' && number < 100000) number = number * 10 + (*p++ - '0');
    if (*p == '.') {
        ++p;
        if (*p < '0' || *p > '9') return false;
        while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p != '\0' || number >= 100000) return false;
    if (host_length >= 2 && text[0] == '[' && colon[-1] == ']') { // "[::1]:0"
        ++text;
        host_length -= 2;
    }
    std::memcpy(out->host, text, host_length);
    out->host[host_length] = '\0';
    if (std::strcmp(out->host, "unix") == 0) out->host[0] = '\0';
    out->number = static_cast<int>(number);
    return true;
}

// A non-blocking connect finished by the deadline: true once connected.
bool finish_connect(int s, const sockaddr* address, socklen_t length, plat_deadline deadline)
{
    if (plat_connect_until(s, address, length, deadline) != 0) return false;
    if (address->sa_family == AF_UNIX) {
        // A Unix socket whose backlog was full reports writable without having connected.
        sockaddr_un peer;
        socklen_t peer_length = sizeof peer;
        if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return false;
    }
    return true;
}

int new_socket(int family)
{
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return plat_move_above_stderr(s, true);
}

// The server's socket on this machine: the abstract name first, as the X server listens on
// both, then the file (a server in another network namespace has only that).
int connect_local(int number, plat_deadline deadline)
{
    for (int abstract = 1; abstract >= 0; --abstract) {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        int n = std::snprintf(address.sun_path + abstract, sizeof address.sun_path - 1, "/tmp/.X11-unix/X%d", number);
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract + n + (abstract ? 0 : 1));
        int s = new_socket(AF_UNIX);
        if (s < 0) return -1;
        if (finish_connect(s, reinterpret_cast<sockaddr*>(&address), length, deadline)) return s;
        close(s);
        if (plat_ms_left(deadline) == 0) return -1;
    }
    return -1;
}

int connect_tcp(const char* host, int number, plat_deadline deadline)
{
    plat_address found[8];
    int count = plat_lookup_host(host, 6000 + number, found, 8, deadline);
    int s = -1;
    for (int i = 0; i < count && s < 0 && plat_ms_left(deadline) != 0; ++i) {
        const sockaddr* address = reinterpret_cast<const sockaddr*>(&found[i].address);
        s = new_socket(address->sa_family);
        if (s < 0) break;
        if (!finish_connect(s, address, found[i].length, deadline)) {
            close(s);
            s = -1;
        }
    }
    if (s >= 0) {
        int on = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return s;
}

// --- Authorization -----------------------------------------------------------------------

constexpr uint16_t family_internet = 0;
constexpr uint16_t family_internet6 = 6;
constexpr uint16_t family_local = 256;
constexpr uint16_t family_wild = 65535;
constexpr char cookie_name[] = "MIT-MAGIC-COOKIE-1";

struct cookie {
    unsigned char data[256];
    size_t length; // 0: none found
};

// How the server knows this client: the machine's name for a local socket and for a loopback
// address (as ssh's X11 forwarding writes its entries), else the peer address.
void peer_identity(int s, uint16_t* family, unsigned char* address, size_t* length)
{
    sockaddr_storage peer = {};
    socklen_t peer_length = sizeof peer;
    *family = family_local;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0) {
        if (peer.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
            if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) {
                *family = family_internet;
                std::memcpy(address, &in->sin_addr, 4);
                *length = 4;
                return;
            }
        } else if (peer.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
            if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
                if (in6->sin6_addr.s6_addr[12] != 127) {
                    *family = family_internet;
                    std::memcpy(address, in6->sin6_addr.s6_addr + 12, 4);
                    *length = 4;
                    return;
                }
            } else if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
                *family = family_internet6;
                std::memcpy(address, in6->sin6_addr.s6_addr, 16);
                *length = 16;
                return;
            }
        }
    }
    if (gethostname(reinterpret_cast<char*>(address), 255) != 0) address[0] = '\0';
    address[255] = '\0';
    *length = std::strlen(reinterpret_cast<char*>(address));
}

// The first MIT-MAGIC-COOKIE-1 entry of the authority file that fits this display: its family
// and address match (or the entry is a wildcard) and its display number matches (or is empty).
// An entry is four counted strings after the family, every count and the family big-endian.
void find_cookie(int s, int number, cookie* out)
{
    out->length = 0;
    char path[4096];
    const char* file = std::getenv("XAUTHORITY");
    if (file == nullptr || *file == '\0') {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') return;
        if (std::snprintf(path, sizeof path, "%s/.Xauthority", home) >= static_cast<int>(sizeof path)) return;
        file = path;
    }
    // Opened without waiting, as a FIFO with no writer would hold the open for ever, and taken
    // only when it is a regular file of a size an authority file has.
    int f = plat_openat(AT_FDCWD, file, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (f < 0) return;
    struct stat st;
    constexpr off_t largest = 1 << 20;
    unsigned char* bytes = nullptr;
    size_t size = 0;
    if (fstat(f, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= largest) {
        bytes = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(st.st_size)));
        while (bytes && size < static_cast<size_t>(st.st_size)) {
            ssize_t n = read(f, bytes + size, static_cast<size_t>(st.st_size) - size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            size += static_cast<size_t>(n);
        }
    }
    close(f);
    if (bytes == nullptr) return;

    uint16_t family;
    unsigned char address[256];
    size_t address_length = 0;
    peer_identity(s, &family, address, &address_length);
    char display[16];
    size_t display_length = static_cast<size_t>(std::snprintf(display, sizeof display, "%d", number));

    size_t at = 0;
    auto counted = [&](const unsigned char** field, size_t* length) {
        if (size - at < 2) return false;
        *length = static_cast<size_t>(bytes[at]) << 8 | bytes[at + 1];
        at += 2;
        if (size - at < *length) return false;
        *field = bytes + at;
        at += *length;
        return true;
    };
    while (size - at >= 2) {
        uint16_t entry_family = static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
        at += 2;
        const unsigned char *entry_address, *entry_number, *name, *data;
        size_t entry_address_length, entry_number_length, name_length, data_length;
        if (!counted(&entry_address, &entry_address_length) || !counted(&entry_number, &entry_number_length) ||
            !counted(&name, &name_length) || !counted(&data, &data_length))
            break;
        bool address_fits = entry_family == family_wild ||
                            (entry_family == family && entry_address_length == address_length &&
                             std::memcmp(entry_address, address, address_length) == 0);
        bool number_fits = entry_number_length == 0 ||
                           (entry_number_length == display_length && std::memcmp(entry_number, display, display_length) == 0);
        if (address_fits && number_fits && name_length == sizeof cookie_name - 1 &&
            std::memcmp(name, cookie_name, name_length) == 0 && data_length <= sizeof out->data) {
            std::memcpy(out->data, data, data_length);
            out->length = data_length;
            break;
        }
    }
    std::free(bytes);
}

// The connection setup, sent together with the first requests: the server reads them once it
// has accepted the connection, so connecting costs one round trip.
void queue_setup(int s, int number)
{
    cookie auth;
    find_cookie(s, number, &auth);
    unsigned char r[12 + 20 + sizeof auth.data] = {'l', 0};
    put16(r + 2, 11);
    put16(r + 4, 0);
    size_t at = 12;
    if (auth.length > 0) {
        put16(r + 6, sizeof cookie_name - 1);
        put16(r + 8, static_cast<uint16_t>(auth.length));
        std::memcpy(r + at, cookie_name, sizeof cookie_name - 1);
        at += sizeof cookie_name - 1 + pad4(sizeof cookie_name - 1);
        std::memcpy(r + at, auth.data, auth.length);
        at += auth.length + pad4(auth.length);
    }
    std::memcpy(output, r, at);
    output_length = at;
}

// Reads the server's answer to the setup and takes what the calls need from it: the range of
// ids this client may make, the longest request, and the first screen's root window.
bool read_setup(plat_deadline deadline)
{
    unsigned char head[8];
    if (!read_stream(head, sizeof head, deadline, false)) return false;
    if (head[0] != 1) return false; // refused, or the server wants another authentication
    size_t length = static_cast<size_t>(get16(head + 6)) * 4;
    unsigned char* setup = static_cast<unsigned char*>(std::malloc(length > 0 ? length : 1));
    if (setup == nullptr) return false;
    bool ok = read_stream(setup, length, deadline, false) && length >= 40;
    if (ok) {
        id_base = get32(setup + 4);
        id_mask = get32(setup + 8);
        max_request_units = get16(setup + 18);
        size_t vendor = get16(setup + 16);
        size_t screens = 32 + vendor + pad4(vendor) + 8 * static_cast<size_t>(setup[21]);
        ok = id_mask != 0 && setup[20] > 0 && screens + 4 <= length && max_request_units >= 4096;
        if (ok) root = get32(setup + screens);
    }
    std::free(setup);
    return ok;
}

// --- Reading -----------------------------------------------------------------------------

// Where a converted value goes: up to capacity bytes at buffer. length is the bytes kept, or
// capacity + 1 once the owner has offered more than fits: the value is then not whole, and no
// more of it is read.
struct sink {
    unsigned char* buffer;
    size_t capacity;
    size_t length;
};

bool overflowed(const sink* s) { return s->length > s->capacity; }
size_t room_of(const sink* s) { return overflowed(s) ? 0 : s->capacity - s->length; }

// The value's bytes from the stream into s, as many as fit; those past them (a few at most, as
// every GetProperty asks for one unit more than the room) and the padding are dropped.
bool read_value_into(sink* s, size_t bytes, size_t padding)
{
    size_t room = room_of(s);
    size_t kept = bytes < room ? bytes : room;
    if (!read_stream(s->buffer + s->length, kept, piece_deadline(), true)) return false;
    if (!read_stream(nullptr, bytes - kept + padding, piece_deadline(), true)) return false;
    s->length = bytes > room ? s->capacity + 1 : s->length + bytes;
    plat_fill_ahead_note(s->length);
    return true;
}

bool is_text_target(uint32_t atom)
{
    return atom == atoms[a_utf8_string] || atom == atom_string || atom == atoms[a_text] ||
           atom == atoms[a_text_plain_utf8] || atom == atoms[a_text_plain];
}

// GetProperty of a value, deleted once read whole; its bytes are added to s unless it is an
// INCR announcement, or a value of another type than text when text_only. No more is asked for
// than one unit past the room left in s, so a value larger than the room is never read: s then
// shows the overflow, and the property stays (the server deletes only a value read to its end).
// 1 with *type (atom_none: no such property) and *bytes, -1 on failure.
// The lower bound that the last INCR announcement gave.
size_t incr_bound;

int take_property(uint32_t window, uint32_t property, bool text_only, sink* s, uint32_t* type, size_t* bytes)
{
    size_t units = room_of(s) / 4 + 1;
    unsigned char reply[32];
    int rc = await_reply(get_property(window, property, 0, units < whole_value ? static_cast<uint32_t>(units) : whole_value, true),
                         reply, piece_deadline());
    if (rc != 1) return -1;
    *type = get32(reply + 8);
    uint8_t format = reply[1];
    size_t body = reply_body_length(reply);
    *bytes = static_cast<size_t>(get32(reply + 16)) * (format / 8);
    bool more = get32(reply + 12) != 0;
    // A value exists only in format 8, 16 or 32: any other is a server that lies, not a text
    // of no bytes.
    bool formed = *type == atom_none || format == 8 || format == 16 || format == 32;
    if (*bytes > body || !formed) {
        drop_connection();
        return -1;
    }
    if (*type == atoms[a_incr]) {
        // The announcement: a lower bound on the text's length (ICCCM), which the pieces must
        // reach for the transfer to be whole.
        unsigned char bound[4] = {};
        bool whole = format == 32 && *bytes >= 4;
        if (!read_stream(whole ? bound : nullptr, whole ? 4 : 0, piece_deadline(), true) ||
            !read_stream(nullptr, body - (whole ? 4 : 0), piece_deadline(), true))
            return -1;
        incr_bound = get32(bound);
        *bytes = 0;
        return 1;
    }
    if (text_only && *type != atom_none && !is_text_target(*type)) {
        *bytes = 0;
        return skip_body(reply) ? 1 : -1;
    }
    if (!read_value_into(s, *bytes, body - *bytes)) return -1;
    if (more) s->length = s->capacity + 1;
    return 1;
}

// The window that conversions land on, made at the first one (the request needs no reply).
bool have_reading_window()
{
    if (reading_window == 0) reading_window = create_window(property_change_mask);
    return reading_window != 0;
}

// An owner that did not answer in time may still answer later: its answer must find no window.
void abandon_reading_window()
{
    if (reading_window != 0) destroy_window(reading_window);
    reading_window = 0;
    flush();
}

// Waits for an event of code on window (for a SelectionNotify, about CLIPBOARD; for a
// PropertyNotify, about property with state), dropping the others: 1 got, 0 deadline, -1 gone.
int await_event(uint8_t code, uint32_t window, uint32_t property, uint8_t state, plat_deadline deadline,
                unsigned char* event)
{
    for (;;) {
        int rc = next_event(event, deadline);
        if (rc <= 0) return rc;
        if ((event[0] & 0x7f) != code) continue;
        if (code == selection_notify && get32(event + 8) == window && get32(event + 12) == selection_atom)
            return 1;
        if (code == property_notify && get32(event + 4) == window && get32(event + 8) == property && event[16] == state)
            return 1;
    }
}

// Asks the owner of CLIPBOARD for target, into our window; the answer is taken by receive().
bool ask(uint32_t target)
{
    return fd >= 0 && have_reading_window() &&
           convert_selection(reading_window, selection_atom, target, atoms[a_transfer]) != 0;
}

// Takes the answer to ask(target) into s, INCR transfers to their end, or until the owner has
// offered more than s can keep: the transfer is then given up at once (s shows the overflow).
// 0 done, 1 refused (or nothing owned), -1 failed or out of time. When target is a text type,
// an answer of another type is a refusal: some owners (xclip -t) answer every target with the
// one value they have.
int receive(uint32_t target, sink* s)
{
    s->length = 0;
    if (fd < 0) return -1;
    bool text_only = is_text_target(target);
    unsigned char event[32];
    int rc = await_event(selection_notify, reading_window, 0, 0, answer_deadline(), event);
    if (rc <= 0) {
        if (rc == 0) abandon_reading_window();
        return -1;
    }
    uint32_t property = get32(event + 20);
    if (property == atom_none) return 1;
    uint32_t type;
    size_t bytes;
    if (take_property(reading_window, property, text_only, s, &type, &bytes) < 0) return -1;
    if (type == atom_none) return -1; // an owner that said it answered but did not
    if (overflowed(s)) {
        abandon_reading_window(); // the value left on it goes with it
        return 0;
    }
    if (type != atoms[a_incr]) return text_only && !is_text_target(type) ? 1 : 0;
    // Deleting the announcement asked for the first piece; each piece deleted asks for the
    // next, and an empty piece ends the transfer.
    for (;;) {
        rc = await_event(property_notify, reading_window, property, property_new_value, piece_deadline(), event);
        if (rc <= 0) {
            if (rc == 0) abandon_reading_window();
            return -1;
        }
        if (take_property(reading_window, property, text_only, s, &type, &bytes) < 0) return -1;
        if (type == atom_none) continue; // gone again before we read it: wait for the next
        if (text_only && !is_text_target(type)) {
            abandon_reading_window(); // the owner drops a transfer whose requestor has gone
            s->length = 0;
            return 1;
        }
        if (overflowed(s)) {
            abandon_reading_window(); // an owner that would go on for ever stops with our window
            return 0;
        }
        // An end short of the announced bound is a transfer cut short, never a whole text.
        if (bytes == 0) return s->length < incr_bound ? -1 : 0;
    }
}

int convert(uint32_t target, sink* s)
{
    s->length = 0;
    return ask(target) ? receive(target, s) : -1;
}

// The owner of CLIPBOARD asked for together with the conversion to target, in one round trip:
// the owner's window, 0 when nothing is owned, -1 on failure. The answer to the conversion is
// then for receive().
long long owner_and_ask(uint32_t target)
{
    uint32_t seq = get_selection_owner(selection_atom);
    unsigned char reply[32];
    if (seq == 0 || !ask(target) || await_reply(seq, reply) != 1) return -1;
    return get32(reply + 8);
}

// --- Serving -----------------------------------------------------------------------------

// A text going to a requestor in pieces (INCR). Each deletion of the property by the requestor
// asks for the next piece; an empty piece ends it.
struct transfer {
    uint32_t requestor;    // its window; 0 marks a free entry
    uint32_t property;
    uint32_t type;         // the target it asked for, the type of every piece
    size_t sent;           // bytes of the text sent so far
    plat_deadline deadline; // dropped when the requestor has not asked for a piece by then
    uint32_t last_request; // the latest request made for it, to find it by an error
};
// As many transfers at once as there are requestors: a requestor that stalls holds its entry
// until its deadline, never anyone else's turn. The entries grow with the requests, bounded by
// memory alone, since a transfer costs its entry and nothing more: each piece is read from the
// item when it is sent.
transfer* transfers;
size_t transfer_count, transfer_room;

int served_item = -1;  // the item file, read by pieces, never mapped: a file cut under us is a
                       // short read, not a SIGBUS
size_t served_length;
uint32_t owned_since;  // the server time the selection was taken at
size_t piece_size;     // the largest piece, and the largest text sent whole
unsigned char* piece;  // piece_size bytes, the one piece being sent
bool item_cut;         // the item came up short: nothing more can be served whole
// Tk reads at most 400,000 bytes of one property and GTK sends pieces of 256 KiB, which every
// toolkit reads: no property of ours is larger. xclip pastes 60 MiB from such pieces in about
// 1.5 times what it takes from pieces of 1 MiB (200 ms against 140 ms: each piece costs a few
// switches between the processes), the price of a text that Tk can paste at all.
constexpr size_t largest_piece = 256u << 10;

// The text's bytes from at, n of them, into the piece buffer: how many could be read. Fewer
// than n means that another program has cut the item.
size_t read_item(size_t at, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t got = pread(served_item, piece + done, n - done, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    if (done < n) item_cut = true;
    return done;
}

// Whether the item still holds the whole text, so that a transfer begun now can end whole: a
// requestor of an INCR transfer that never ends waits on it for as long as it waits at all.
bool item_whole()
{
    struct stat st;
    if (fstat(served_item, &st) != 0 || st.st_size < 0 || static_cast<size_t>(st.st_size) < served_length)
        item_cut = true;
    return !item_cut;
}

void end_transfer(transfer* t, bool window_gone)
{
    uint32_t window = t->requestor;
    t->requestor = 0;
    if (window_gone) return;
    for (size_t i = 0; i < transfer_count; ++i)
        if (transfers[i].requestor == window) return;
    select_events(window, 0); // our interest in its properties, not the requestor's own
}

void note_error(const unsigned char* error)
{
    for (size_t i = 0; i < transfer_count; ++i) {
        transfer& t = transfers[i];
        if (t.requestor == 0) continue;
        bool window_gone = error[1] == bad_window && get32(error + 4) == t.requestor;
        if (window_gone || get16(error + 2) == static_cast<uint16_t>(t.last_request)) end_transfer(&t, window_gone);
    }
}

// A free entry, made when there is none; null when memory has run out.
transfer* free_transfer()
{
    for (size_t i = 0; i < transfer_count; ++i)
        if (transfers[i].requestor == 0) return &transfers[i];
    if (transfer_count == transfer_room) {
        size_t room = transfer_room == 0 ? 16 : transfer_room * 2;
        auto* grown = static_cast<transfer*>(std::realloc(transfers, room * sizeof(transfer)));
        if (grown == nullptr) return nullptr;
        transfers = grown;
        transfer_room = room;
    }
    return &transfers[transfer_count++];
}

bool start_transfer(uint32_t requestor, uint32_t target, uint32_t property)
{
    transfer* t = free_transfer();
    if (t == nullptr) return false;
    select_events(requestor, property_change_mask);
    uint32_t size = served_length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(served_length);
    uint32_t seq = change_property(requestor, property, atoms[a_incr], 32, &size, 4);
    if (seq == 0) return false;
    *t = {requestor, property, target, 0, plat_deadline_after(plat_desktop_stall_ms), seq};
    return true;
}

// The next piece, or the empty one that ends the transfer. A piece the item cannot give whole
// goes out as far as it was read, and the transfer ends without the empty piece: the requestor
// never takes a cut text for the whole one.
void send_next_piece(transfer* t)
{
    size_t left = served_length - t->sent;
    size_t n = left < piece_size ? left : piece_size;
    size_t got = read_item(t->sent, n);
    if (got > 0 || n == 0) t->last_request = change_property(t->requestor, t->property, t->type, 8, piece, got);
    t->sent += got;
    t->deadline = plat_deadline_after(plat_desktop_stall_ms);
    if (n == 0 || got < n) end_transfer(t, false);
}

// The text types we serve. text/plain;charset=utf-8 is not one: GTK, which asks for it first,
// turns CR LF into LF in that type alone, and Qt takes it when it is offered; UTF8_STRING keeps
// every byte as it is.
bool is_served_text_target(uint32_t atom) { return is_text_target(atom) && atom != atoms[a_text_plain_utf8]; }

// A new request into a window's property is the end of any transfer into that property: its
// requestor has given it up, or gone (the server gives the next client the same window id, and
// the next reader of ours the same property), and a piece of it must never reach the new one.
void end_transfers_into(uint32_t requestor, uint32_t property)
{
    for (size_t i = 0; i < transfer_count; ++i)
        if (transfers[i].requestor == requestor && transfers[i].property == property) end_transfer(&transfers[i], false);
}

// Converts to target into property on the requestor's window: false when refused.
bool answer_target(uint32_t requestor, uint32_t target, uint32_t property)
{
    end_transfers_into(requestor, property);
    if (target == atoms[a_targets]) {
        uint32_t list[] = {atoms[a_targets], atoms[a_timestamp], atoms[a_multiple],    atoms[a_utf8_string],
                           atom_string,      atoms[a_text],      atoms[a_text_plain], atoms[a_secret_hint]};
        std::size_t listed = plat_text_secret() ? sizeof list : sizeof list - sizeof list[0];
        return change_property(requestor, property, atom_atom, 32, list, listed) != 0;
    }
    if (target == atoms[a_secret_hint])
        return plat_text_secret() &&
               change_property(requestor, property, target, 8, secret_hint, sizeof secret_hint - 1) != 0;
    if (target == atoms[a_timestamp]) return change_property(requestor, property, atom_integer, 32, &owned_since, 4) != 0;
    if (!is_served_text_target(target) || item_cut) return false;
    if (served_length > piece_size) return item_whole() && start_transfer(requestor, target, property);
    if (read_item(0, served_length) < served_length) return false;
    return change_property(requestor, property, target, 8, piece, served_length) != 0;
}

// MULTIPLE: the property holds (target, property) pairs; each is converted in turn, and a pair
// that fails gets None for its property, as ICCCM asks.
bool answer_multiple(uint32_t requestor, uint32_t property)
{
    uint32_t pairs[512];
    sink s = {reinterpret_cast<unsigned char*>(pairs), sizeof pairs, 0};
    unsigned char reply[32];
    if (await_reply(get_property(requestor, property, 0, sizeof pairs / 4, false), reply) != 1) return false;
    size_t bytes = static_cast<size_t>(get32(reply + 16)) * (reply[1] / 8);
    size_t body = reply_body_length(reply);
    if (bytes > body || !read_value_into(&s, bytes, body - bytes)) {
        if (bytes > body) drop_connection();
        return false;
    }
    if (reply[1] != 32 || bytes < 8) return false;
    size_t count = bytes / 8;
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
        uint32_t target = pairs[2 * i];
        uint32_t into = pairs[2 * i + 1];
        if (into == atom_none || target == atoms[a_multiple] || !answer_target(requestor, target, into)) {
            pairs[2 * i + 1] = atom_none;
            changed = true;
        }
    }
    if (changed) change_property(requestor, property, atoms[a_atom_pair], 32, pairs, count * 8);
    return true;
}

void answer_request(const unsigned char* event, bool lost)
{
    uint32_t time = get32(event + 4);
    uint32_t requestor = get32(event + 12);
    uint32_t selection = get32(event + 16);
    uint32_t target = get32(event + 20);
    uint32_t property = get32(event + 24);
    if (property == atom_none) property = target; // a requestor from before ICCCM 2.0
    // A request from before we owned the selection is for an earlier owner.
    bool ours = !lost && selection == selection_atom &&
                (time == current_time || static_cast<int32_t>(time - owned_since) >= 0);
    bool done = ours && (target == atoms[a_multiple] ? answer_multiple(requestor, property)
                                                     : answer_target(requestor, target, property));
    send_selection_notify(requestor, time, selection, target, done ? property : atom_none);
}

// Longer requests, for a text that takes more than one: fewer pieces, fewer round trips.
void enable_big_requests()
{
    if (big_requests || big_requests_major == 0) return;
    unsigned char r[4] = {big_requests_major, 0};
    put16(r + 2, 1);
    unsigned char reply[32];
    if (await_reply(queue_request(r, sizeof r), reply) != 1) return;
    uint32_t units = get32(reply + 8);
    if (skip_body(reply) && units > max_request_units) {
        max_request_units = units;
        big_requests = true;
    }
}

bool transfers_running()
{
    for (size_t i = 0; i < transfer_count; ++i)
        if (transfers[i].requestor != 0) return true;
    return false;
}

// The earliest deadline of a running transfer, after dropping those past theirs; -1 for none.
plat_deadline drop_stalled_transfers()
{
    long long now = plat_now_ms();
    plat_deadline earliest = plat_no_deadline;
    for (size_t i = 0; i < transfer_count; ++i) {
        transfer& t = transfers[i];
        if (t.requestor == 0) continue;
        if (t.deadline <= now) {
            end_transfer(&t, false);
            continue;
        }
        if (earliest < 0 || t.deadline < earliest) earliest = t.deadline;
    }
    return earliest;
}
} // namespace

int plat_x11_connect(const char* display, const plat_budget& budget)
{
    plat_x11_disconnect();
    call = budget;
    display_name name;
    if (!parse_display(display, &name)) return -1;
    plat_deadline deadline = answer_deadline();
    fd = name.host[0] == '\0' ? connect_local(name.number, deadline) : connect_tcp(name.host, name.number, deadline);
    if (fd < 0) return -1;
    id_next = 1;
    queue_setup(fd, name.number);
    uint32_t extension = query_extension("BIG-REQUESTS");
    uint32_t first_atom = 0;
    for (int i = 0; i < atom_count; ++i) {
        uint32_t seq = intern_atom(atom_names[i]);
        if (i == 0) first_atom = seq;
    }
    if (!flush() || !read_setup(deadline)) {
        drop_connection();
        return -1;
    }
    unsigned char reply[32];
    if (await_reply(extension, reply, deadline) != 1 || !skip_body(reply)) {
        drop_connection();
        return -1;
    }
    big_requests_major = reply[8] ? reply[9] : 0;
    for (int i = 0; i < atom_count; ++i) {
        if (await_reply(first_atom + static_cast<uint32_t>(i), reply, deadline) != 1 || !skip_body(reply)) {
            drop_connection();
            return -1;
        }
        atoms[i] = get32(reply + 8);
    }
    selection_atom = plat_selection() == plat_selection_kind::primary ? atom_primary : atoms[a_clipboard];
    return 0;
}

void plat_x11_disconnect()
{
    drop_connection();
    transfer_count = 0;
}

int plat_x11_has_text(const plat_budget& budget)
{
    call = budget;
    long long owner = owner_and_ask(atoms[a_targets]);
    uint32_t targets[1024];
    sink s = {reinterpret_cast<unsigned char*>(targets), sizeof targets, 0};
    int rc = owner < 0 ? -1 : receive(atoms[a_targets], &s);
    if (rc < 0) return -1;
    // Nothing owned is refused by the server itself. An owner that lists no targets predates
    // TARGETS, when every selection was text: its text is worth asking for.
    if (rc == 1) return owner != 0 ? 1 : 0;
    size_t count = (s.length < s.capacity ? s.length : s.capacity) / 4;
    for (size_t i = 0; i < count; ++i)
        if (is_text_target(targets[i])) return 1;
    return 0;
}

int plat_x11_owner_tag(char* out, std::size_t capacity, const plat_budget& budget)
{
    call = budget;
    if (fd < 0 || out == nullptr || capacity == 0) return -1;
    long long owner = clipboard_owner();
    if (owner <= 0) return static_cast<int>(owner);
    uint32_t units = static_cast<uint32_t>(capacity / 4 + 1);
    unsigned char reply[32];
    int rc = await_reply(get_property(static_cast<uint32_t>(owner), atoms[a_tag], atom_string, units, false), reply);
    if (rc < 0) return -1;
    if (rc == 0) return reply[1] == bad_window ? 0 : -1; // an owner that has just gone is not ours
    size_t bytes = get32(reply + 16);
    size_t body = reply_body_length(reply);
    bool tagged = get32(reply + 8) == atom_string && reply[1] == 8 && bytes <= body;
    if (!tagged) return skip_body(reply) ? 0 : -1;
    // Our tag, but longer than out can hold: which text it names cannot be told.
    if (get32(reply + 12) != 0 || bytes >= capacity) {
        skip_body(reply);
        return -1;
    }
    if (!read_stream(reinterpret_cast<unsigned char*>(out), bytes, piece_deadline(), true) ||
        !read_stream(nullptr, body - bytes, piece_deadline(), true))
        return -1;
    out[bytes] = '\0';
    return 1;
}

int plat_x11_read_text(char* buffer, std::size_t capacity, std::size_t* length, const plat_budget& budget)
{
    call = budget;
    if (length) *length = 0;
    if (fd < 0 || length == nullptr || (buffer == nullptr && capacity > 0)) return -1;
    sink s = {reinterpret_cast<unsigned char*>(buffer), capacity, 0};
    const uint32_t order[] = {atoms[a_utf8_string], atoms[a_text_plain_utf8], atom_string, atoms[a_text_plain],
                              atoms[a_text]};
    long long owner = owner_and_ask(order[0]);
    int rc = owner < 0 ? -1 : receive(order[0], &s);
    // A refusal because nothing is owned ends the search at once.
    for (int i = 1; rc == 1 && owner != 0 && i < static_cast<int>(sizeof order / sizeof order[0]); ++i)
        rc = convert(order[i], &s);
    *length = rc == 0 ? s.length : 0;
    return rc;
}

int plat_x11_clear(const plat_budget& budget)
{
    call = budget;
    if (fd < 0) return -1;
    set_selection_owner(atom_none, selection_atom, current_time);
    return clipboard_owner() < 0 ? -1 : 0;
}

int plat_x11_serve(int item, std::size_t length, const char* tag, int confirm_fd, plat_deadline clear_at)
{
    auto unconfirmed = [&] {
        if (confirm_fd >= 0) close(confirm_fd);
        return -1;
    };
    // Taking the selection has the budget of a call, as the process that started us waits for
    // the confirmation; serving has none.
    call = plat_budget_for_call();
    if (fd < 0 || item < 0) return unconfirmed();
    served_item = item;
    served_length = length;
    item_cut = false;
    transfer_count = 0;

    // Writing the tag on our window gives the server time to own the selection with: ICCCM
    // forbids CurrentTime there, which would let a request from before us find us the owner.
    uint32_t window = create_window(property_change_mask);
    change_property(window, atoms[a_tag], atom_string, 8, tag ? tag : "", tag ? std::strlen(tag) : 0);
    if (length > property_capacity()) enable_big_requests();
    piece_size = property_capacity();
    if (piece_size > largest_piece) piece_size = largest_piece;
    std::free(piece);
    piece = static_cast<unsigned char*>(std::malloc(piece_size));
    unsigned char message[32];
    if (piece == nullptr || window == 0 ||
        await_event(property_notify, window, atoms[a_tag], property_new_value, answer_deadline(), message) != 1)
        return unconfirmed();
    owned_since = get32(message + 12);
    set_selection_owner(window, selection_atom, owned_since);
    uint32_t owner_seq = get_selection_owner(selection_atom);
    uint32_t manager_seq = get_selection_owner(atoms[a_clipboard_manager]);
    if (await_reply(owner_seq, message) != 1 || get32(message + 8) != window) return unconfirmed();
    if (await_reply(manager_seq, message) != 1) return unconfirmed();
    uint32_t manager = get32(message + 8);
    if (confirm_fd >= 0) {
        char confirmed = 1;
        while (write(confirm_fd, &confirmed, 1) < 0 && errno == EINTR) {}
        close(confirm_fd);
    }
    call = {plat_no_deadline, plat_no_deadline};
    // A clipboard manager keeps a copy of what it is asked to save (SAVE_TARGETS, with the
    // targets listed in the property) and takes the selection once it has it. Its answer
    // changes nothing here: until another client owns the selection, the text is ours alone to
    // serve, whatever the manager says.
    // A secret is never handed over: it must not outlive this owner. Nor is PRIMARY, which no
    // clipboard manager is asked to keep.
    if (manager != 0 && !plat_text_secret() && selection_atom == atoms[a_clipboard]) {
        uint32_t saved[] = {atoms[a_utf8_string], atom_string, atoms[a_text_plain]};
        change_property(window, atoms[a_transfer], atom_atom, 32, saved, sizeof saved);
        convert_selection(window, atoms[a_clipboard_manager], atoms[a_save_targets], atoms[a_transfer], owned_since);
    }

    // Once the selection is lost no new request is answered, but transfers under way finish,
    // and the server has carried out every request of ours before we go: a server that sees
    // our connection close may drop the requests it has not read yet, the last piece of a
    // transfer among them, so the end waits for the answer to one more request. An item cut
    // under us ends the serving: nothing of it can be served whole any more.
    // At the clear time the text is withdrawn as a cut item is, transfers under way included:
    // what is cleared is not handed out any more.
    bool lost = false;
    bool cleared = false;
    for (;;) {
        plat_deadline deadline = drop_stalled_transfers();
        if (!lost && clear_at > 0 && plat_ms_left(clear_at) == 0) cleared = true;
        if (!lost && clear_at > 0 && (deadline < 0 || clear_at < deadline)) deadline = clear_at;
        if (item_cut || cleared || (lost && !transfers_running())) {
            // An owner that goes while it still owns the selection gives it up first, so that
            // the server answers later requestors itself; those it passed to us meanwhile are
            // refused, since a requestor whose request is never answered waits for as long as
            // it waits at all.
            if (!lost) set_selection_owner(atom_none, selection_atom, owned_since);
            await_reply(get_selection_owner(selection_atom), message);
            bool refused = false;
            while (next_event(message, 0) == 1)
                if ((message[0] & 0x7f) == selection_request && get32(message + 8) == window) {
                    answer_request(message, true);
                    refused = true;
                }
            if (refused) await_reply(get_selection_owner(selection_atom), message);
            return cleared && !item_cut ? plat_served_until_clear : 0;
        }
        int rc = next_event(message, deadline);
        if (rc < 0) return 0; // the display has gone, and the selection with it
        if (rc == 0) continue;
        uint8_t code = message[0] & 0x7f;
        if (code == selection_clear && get32(message + 8) == window && get32(message + 12) == selection_atom) {
            lost = true;
        } else if (code == selection_request && get32(message + 8) == window) {
            answer_request(message, lost);
        } else if (code == property_notify && message[16] == property_deleted) {
            for (size_t i = 0; i < transfer_count; ++i) {
                transfer& t = transfers[i];
                if (t.requestor != 0 && t.requestor == get32(message + 4) && t.property == get32(message + 8)) {
                    send_next_piece(&t);
                    break;
                }
            }
        }
    }
}
