// The tmux and OSC 52 mirrors of new texts, and reading the terminal's clipboard through them.
#include "terminal_mirrors.hpp"

#include "platform_internal.hpp"
#include "sessions_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {
// The paste buffer of ours in tmux: one name, so that every new text replaces the last one
// rather than piling up, and a clear removes exactly ours.
constexpr char tmux_buffer[] = "vorlix";


// The socket of the tmux server a tmux command would reach: the first field of TMUX inside
// tmux, else the default socket of this user.
bool tmux_socket(char* path, std::size_t capacity)
{
    const char* inside = std::getenv("TMUX");
    if (inside != nullptr && *inside != '\0') {
        std::size_t n = std::strcspn(inside, ",");
        if (n == 0 || n >= capacity) return false;
        std::memcpy(path, inside, n);
        path[n] = '\0';
        return true;
    }
    const char* dir = std::getenv("TMUX_TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    int n = snprintf(path, capacity, "%s/tmux-%u/default", dir, static_cast<unsigned>(geteuid()));
    return n > 0 && static_cast<std::size_t>(n) < capacity;
}

bool tmux_server_answers(const plat_budget& budget)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (!tmux_socket(address.sun_path, sizeof address.sun_path)) return false;
    // Non-blocking: a server that is stopped with its backlog full, or a socket that listens
    // and never accepts, would hold a blocking connect for good.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int rc = plat_connect_until(fd, reinterpret_cast<sockaddr*>(&address), sizeof address, budget.answer);
    close(fd);
    return rc == 0;
}

int open_terminal() { return plat_move_above_stderr(open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC), true); }

// Writes all of data to a non-blocking fd by *deadline. A peer that takes a piece after we had
// to wait for it earns the next piece its time (plat_next_piece), so a long text that keeps
// moving is not cut at the first deadline; one that takes nothing fails at it.
bool write_all(int fd, const char* data, std::size_t length, plat_deadline* deadline, const plat_budget& budget)
{
    bool waited = false;
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n > 0) {
            data += n;
            length -= static_cast<std::size_t>(n);
            if (waited) *deadline = std::max(*deadline, plat_next_piece(budget));
            waited = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd pfd = {fd, POLLOUT, 0};
        if (plat_poll_until(&pfd, 1, *deadline) <= 0 || (pfd.revents & (POLLERR | POLLHUP))) return false;
        waited = true;
    }
    return true;
}

// Waits for pid until the deadline, then kills it. Its result code (exit status, or 128 + the
// signal that ended it), or -1.
int wait_for(pid_t pid, plat_deadline deadline)
{
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return plat_result_code(status);
        if (got < 0 && errno != EINTR) return -1;
        if (plat_ms_left(deadline) == 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
            return -1;
        }
        timespec pause = {0, 500000};
        nanosleep(&pause, nullptr);
    }
}

// Runs tmux with args, its standard input the bytes given (or /dev/null), its output dropped,
// and nothing else of ours open in it. It must end by the answer deadline, later only as far
// as it keeps taking its input.
int run_tmux(const char* const* args, const char* input, std::size_t length, const plat_budget& budget)
{
    int in[2] = {-1, -1};
    if (input != nullptr && pipe2(in, O_CLOEXEC) != 0) return -1;
    const int fds[] = {in[0], -1, -1};
    char program[] = "tmux";
    plat_program_start start = {program, const_cast<char* const*>(args), environ, fds, 3, false, false, nullptr};
    pid_t pid;
    APIRET rc = plat_start_program(start, &pid);
    if (input != nullptr) close(in[0]);
    if (rc != NO_ERROR) {
        if (input != nullptr) close(in[1]);
        return -1;
    }
    plat_deadline deadline = budget.answer;
    bool sent = true;
    if (input != nullptr) {
        int flags = fcntl(in[1], F_GETFL);
        fcntl(in[1], F_SETFL, flags | O_NONBLOCK);
        sent = write_all(in[1], input, length, &deadline, budget);
        close(in[1]);
    }
    int status = wait_for(pid, deadline);
    return sent && status == 0 ? 0 : -1;
}

char osc52_selection = 'c';

int osc52(const char* text, std::size_t length, bool clear, const plat_budget& budget)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t encoded = clear ? 1 : (length + 2) / 3 * 4;
    char* sequence = static_cast<char*>(std::malloc(encoded + 16));
    if (sequence == nullptr) return -1;
    std::size_t n = 0;
    std::memcpy(sequence, "\033]52;c;", 7);
    sequence[5] = osc52_selection;
    n = 7;
    if (clear) {
        // Not base64: xterm and its followers clear the selection.
        sequence[n++] = '!';
    } else {
        const auto* in = reinterpret_cast<const unsigned char*>(text);
        std::size_t i = 0;
        for (; i + 2 < length; i += 3) {
            unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
            sequence[n++] = alphabet[v >> 18];
            sequence[n++] = alphabet[(v >> 12) & 63];
            sequence[n++] = alphabet[(v >> 6) & 63];
            sequence[n++] = alphabet[v & 63];
        }
        if (i < length) {
            unsigned v = in[i] << 16;
            if (i + 1 < length) v |= in[i + 1] << 8;
            sequence[n++] = alphabet[v >> 18];
            sequence[n++] = alphabet[(v >> 12) & 63];
            sequence[n++] = i + 1 < length ? alphabet[(v >> 6) & 63] : '=';
            sequence[n++] = '=';
        }
    }
    sequence[n++] = '\a';
    int fd = open_terminal();
    plat_deadline deadline = budget.answer;
    bool ok = fd >= 0 && write_all(fd, sequence, n, &deadline, budget);
    if (fd >= 0) close(fd);
    std::free(sequence);
    return ok ? 0 : -1;
}

// ---- Reading the terminal's clipboard ----

// The terminal's settings from before the question, in fixed storage so that the exit list can
// put them back from a signal handler; asking_fd is the terminal they belong to while it is in
// raw mode, else -1.
termios saved_settings;
volatile sig_atomic_t asking_fd = -1;
// The settings the terminal had when this process chose the OSC 52 mirror: vorlix ends the
// tandrel that asks with SIGKILL when vorlix itself is ended, and then puts them back for it.
termios start_settings;
volatile sig_atomic_t start_noted = 0;

// What the question's raw mode makes of settings: nothing the terminal answers is echoed or held
// for a line, while the keyboard's signals still end the run (whose exit list restores them).
termios raw_from(const termios& settings)
{
    termios raw = settings;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Signal-safe.
void restore_terminal()
{
    int fd = asking_fd;
    if (fd >= 0) {
        tcsetattr(fd, TCSANOW, &saved_settings);
        asking_fd = -1;
        close(fd);
        return;
    }
    if (!start_noted) return;
    // Only our own raw mode is undone: a program that vorlix ran, or the user, may have changed
    // the settings on purpose.
    fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    termios now;
    if (tcgetpgrp(fd) == getpgrp() && tcgetattr(fd, &now) == 0 && !same_settings(now, start_settings) &&
        same_settings(now, raw_from(start_settings)))
        tcsetattr(fd, TCSANOW, &start_settings);
    close(fd);
}

// Takes the terminal fd into raw mode for the question.
bool enter_raw_mode(int fd)
{
    plat_signal_guard guard;
    if (tcgetattr(fd, &saved_settings) != 0) return false;
    termios raw = raw_from(saved_settings);
    asking_fd = fd;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        asking_fd = -1;
        return false;
    }
    return true;
}

int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// What the terminal answers to the question and its sentinel, taken in as it comes, in pieces
// of any size. Bytes outside an answer (what the user typed meanwhile) are dropped.
struct reply {
    enum class at : std::uint8_t {
        ground,      // between answers
        escape,      // ESC outside an answer
        csi,         // a control sequence, the DA1 answer among them
        osc_number,  // ESC ] so far, matching "52;"
        osc_select,  // the selection the terminal names, up to its ';'
        osc_data,    // the base64
        osc_escape,  // ESC inside the base64: ST, or a DA1 answer met on the way
    };
    at state = at::ground;
    at after_csi = at::ground; // where a control sequence returns to
    char csi[32];              // its parameters, for telling a DA1 answer
    std::size_t csi_length = 0;
    std::size_t matched = 0;   // bytes of "52;" or of the selection matched

    bool head_seen = false;      // ESC ] 52 ; came
    bool answer_ended = false;   // its terminator came
    bool sentinel_seen = false;  // the DA1 answer came
    bool failed = false;         // not base64, or past the limit

    unsigned quad = 0;           // the sextets of the group under way
    int sextets = 0;             // how many, 0 to 3
    int padding = 0;             // '=' after them
    char* out = nullptr;         // the caller's buffer, capacity bytes
    std::size_t capacity = 0;
    std::size_t decoded = 0;     // every byte of the answer
    std::size_t text_length = 0; // the bytes before the first NUL
    bool nul_seen = false;

    void emit(unsigned char byte)
    {
        if (failed) return;
        if (decoded == capacity) {
            failed = true;
            return;
        }
        ++decoded;
        if (nul_seen) return;
        if (byte == '\0') {
            nul_seen = true;
            return;
        }
        out[text_length++] = static_cast<char>(byte);
    }

    void data_byte(unsigned char c)
    {
        // A failed answer is still read to its end, so that none of it reaches the shell.
        if (failed) return;
        if (c == '=') {
            if (sextets < 2) {
                failed = true;
                return;
            }
            ++padding;
            if (sextets + padding > 4) failed = true;
            return;
        }
        int v = base64_value(c);
        if (v < 0 || padding > 0) {
            failed = true;
            return;
        }
        quad = quad << 6 | static_cast<unsigned>(v);
        if (++sextets == 4) {
            emit(static_cast<unsigned char>(quad >> 16));
            emit(static_cast<unsigned char>(quad >> 8));
            emit(static_cast<unsigned char>(quad));
            quad = 0;
            sextets = 0;
        }
    }

    // The base64 is complete at its terminator: a last group of two or three sextets gives one
    // or two bytes, padded or not.
    void end_answer()
    {
        if (sextets == 1 || (padding > 0 && sextets + padding != 4)) failed = true;
        if (sextets == 2) emit(static_cast<unsigned char>(quad >> 4));
        if (sextets == 3) {
            emit(static_cast<unsigned char>(quad >> 10));
            emit(static_cast<unsigned char>(quad >> 2));
        }
        sextets = 0;
        answer_ended = true;
        state = at::ground;
    }

    void take(unsigned char c)
    {
        switch (state) {
        case at::ground:
            if (c == 0x1b) state = at::escape;
            break;
        case at::escape:
            if (c == '[') {
                csi_length = 0;
                after_csi = at::ground;
                state = at::csi;
            } else if (c == ']' && !answer_ended) {
                matched = 0;
                state = at::osc_number;
            } else {
                state = c == 0x1b ? at::escape : at::ground;
            }
            break;
        case at::csi:
            if (c >= 0x40 && c <= 0x7e) {
                if (c == 'c' && csi_length > 0 && csi[0] == '?') sentinel_seen = true;
                state = after_csi;
            } else if (c < 0x20 || c > 0x7e || csi_length == sizeof csi) {
                // Not a control sequence after all; an answer it interrupted is broken.
                if (after_csi == at::osc_data) failed = true;
                state = at::ground;
            } else {
                csi[csi_length++] = static_cast<char>(c);
            }
            break;
        case at::osc_number:
            if (c == "52;"[matched]) {
                if (++matched == 3) {
                    head_seen = true;
                    matched = 0;
                    state = at::osc_select;
                }
            } else {
                state = c == 0x1b ? at::escape : at::ground;
            }
            break;
        case at::osc_select:
            if (c == ';') {
                state = at::osc_data;
            } else if (c < 0x20 || c > 0x7e || ++matched > 16) {
                // The rest is read as base64 that is no longer decoded; this byte may end it.
                failed = true;
                state = at::osc_data;
                take(c);
            }
            break;
        case at::osc_data:
            if (c == '\a') {
                end_answer();
            } else if (c == 0x1b) {
                state = at::osc_escape;
            } else {
                data_byte(c);
            }
            break;
        case at::osc_escape:
            if (c == '\\') {
                end_answer();
            } else if (c == '[') {
                csi_length = 0;
                after_csi = at::osc_data;
                state = at::csi;
            } else {
                failed = true;
                state = at::osc_data;
                take(c);
            }
            break;
        }
    }
};

// Asks the controlling terminal for its clipboard, with a DA1 request after the question as the
// sentinel: terminals answer in order, so a DA1 answer before any clipboard answer means that
// none is coming. 1 with the text, 0 when no answer came (or the terminal could not be asked),
// -1 when the answer is not base64, passes capacity, or stops short.
int osc52_read(char* buffer, std::size_t capacity, std::size_t* length, const plat_budget& budget)
{
    int fd = plat_move_above_stderr(open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC), true);
    if (fd < 0) return 0;
    // A run in the background would be stopped by the terminal for changing its settings or
    // reading from it; it takes the store's text instead.
    if (tcgetpgrp(fd) != getpgrp() || !enter_raw_mode(fd)) {
        close(fd);
        return 0;
    }
    char question[] = "\033]52;c;?\033\\\033[c";
    question[5] = osc52_selection;
    reply r;
    r.out = buffer;
    r.capacity = capacity;
    plat_deadline deadline = budget.answer;
    bool asked = write_all(fd, question, sizeof question - 1, &deadline, budget);
    deadline = budget.answer;
    char piece[4096];
    while (asked && !(r.sentinel_seen && (!r.head_seen || r.answer_ended))) {
        if (plat_wait_fd(fd, POLLIN, deadline) <= 0) break;
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) r.take(static_cast<unsigned char>(piece[i]));
        // Once an answer has begun it only has to keep coming, and the DA1 answer after it is
        // still read, or the shell would take it for typed input.
        if (r.head_seen) deadline = plat_next_piece(budget);
    }
    {
        plat_signal_guard guard;
        restore_terminal();
    }
    if (r.failed || (r.head_seen && !r.answer_ended)) return -1;
    if (!r.head_seen) return 0;
    *length = r.text_length;
    return 1;
}

// Runs tmux with args and takes its standard output into out (at most capacity bytes; *length
// says how many came). 0 when tmux ended with status 0 and its output fitted, -1 otherwise. Its
// first output must come by the answer deadline, each later piece by the stall rule.
int run_tmux_reading(const char* const* args, char* out, std::size_t capacity, std::size_t* length,
                     const plat_budget& budget)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    const int fds[] = {-1, pipe_fds[1], -1};
    char program[] = "tmux";
    plat_program_start start = {program, const_cast<char* const*>(args), environ, fds, 3, false, false, nullptr};
    pid_t pid;
    APIRET rc = plat_start_program(start, &pid);
    close(pipe_fds[1]);
    if (rc != NO_ERROR) {
        close(pipe_fds[0]);
        return -1;
    }
    plat_deadline deadline = budget.answer;
    std::size_t got = 0;
    bool fitted = true, ended = false;
    while (!ended) {
        if (plat_wait_fd(pipe_fds[0], POLLIN, deadline) <= 0) break;
        char* into = out + got;
        std::size_t room = capacity - got;
        char spare[1];
        // A full buffer still reads one byte more, to tell output that fitted exactly from more.
        ssize_t n = read(pipe_fds[0], room > 0 ? into : spare, room > 0 ? room : 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) break;
        if (n == 0) {
            ended = true;
        } else if (room == 0) {
            fitted = false;
            break;
        } else {
            got += static_cast<std::size_t>(n);
            deadline = plat_next_piece(budget);
        }
    }
    close(pipe_fds[0]);
    int status = wait_for(pid, ended ? deadline : plat_now_ms());
    *length = got;
    return ended && fitted && status == 0 ? 0 : -1;
}

// The highest number N of tmux's own paste buffers ("bufferN"), -1 when it has none, or -2 when
// they cannot be listed.
long long newest_tmux_buffer(const plat_budget& budget)
{
    const char* args[] = {"tmux", "list-buffers", "-F", "#{buffer_name}", nullptr};
    // Far more names than tmux keeps by default (50); a list that does not fit is not trusted.
    char names[16384];
    std::size_t length = 0;
    if (run_tmux_reading(args, names, sizeof names, &length, budget) != 0) return -2;
    long long newest = -1;
    for (std::size_t i = 0; i < length;) {
        std::size_t end = i;
        while (end < length && names[end] != '\n') ++end;
        if (end - i > 6 && end - i < 6 + 18 && std::memcmp(names + i, "buffer", 6) == 0) {
            long long n = 0;
            std::size_t j = i + 6;
            for (; j < end && names[j] >= '0' && names[j] <= '9'; ++j) n = n * 10 + (names[j] - '0');
            if (j == end) newest = std::max(newest, n);
        }
        i = end + 1;
    }
    return newest;
}

// Reads the paste buffer named into buffer: 1 with its text up to the first NUL, 0 when there
// is no such buffer, -1 when it is longer than capacity or tmux failed on the way.
int read_tmux_buffer(const char* name, char* buffer, std::size_t capacity, std::size_t* length,
                     const plat_budget& budget)
{
    const char* args[] = {"tmux", "save-buffer", "-b", name, "-", nullptr};
    std::size_t got = 0;
    if (run_tmux_reading(args, buffer, capacity, &got, budget) != 0) return got == capacity ? -1 : 0;
    *length = plat_text_length(buffer, got);
    return 1;
}

// Asks tmux to fetch the outer terminal's clipboard (refresh-client -l, tmux 3.2 and later) and
// takes the paste buffer that it makes for the answer. tmux tells nothing when no answer comes,
// so the wait for the new buffer lasts to the answer deadline.
int tmux_read(char* buffer, std::size_t capacity, std::size_t* length, const plat_budget& budget)
{
    long long before = newest_tmux_buffer(budget);
    // A server that does not answer by the deadline gets no more of the call's time.
    if (before < -1) return 0;
    const char* refresh[] = {"tmux", "refresh-client", "-l", nullptr};
    if (run_tmux(refresh, nullptr, 0, budget) == 0) {
        for (;;) {
            long long now = newest_tmux_buffer(budget);
            if (now > before) {
                char name[32];
                snprintf(name, sizeof name, "buffer%lld", now);
                // The buffer is there: reading it is the next piece of this call.
                plat_budget rest = {plat_next_piece(budget), budget.end};
                int rc = read_tmux_buffer(name, buffer, capacity, length, rest);
                if (rc != 0) return rc;
                break;
            }
            if (now < -1 || plat_ms_left(budget.answer) == 0) break;
            timespec pause = {0, 20 * 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    plat_budget rest = {plat_next_piece(budget), budget.end};
    return read_tmux_buffer(tmux_buffer, buffer, capacity, length, rest);
}
} // namespace

bool plat_tmux_ready(const plat_budget& budget) { return tmux_server_answers(budget); }

int plat_tmux_load(const char* text, std::size_t length, const plat_budget& budget)
{
    // tmux keeps no empty buffer: an empty text takes ours away.
    if (length == 0) return plat_tmux_clear(budget);
    const char* args[] = {"tmux", "load-buffer", "-b", tmux_buffer, "-w", "-", nullptr};
    return run_tmux(args, text, length, budget);
}

int plat_tmux_clear(const plat_budget& budget)
{
    // A buffer of ours that is not there (never made, or deleted by the user) is as clear as it
    // gets, and tmux reports that as a failure too; only an unreachable server fails.
    const char* args[] = {"tmux", "delete-buffer", "-b", tmux_buffer, nullptr};
    run_tmux(args, nullptr, 0, budget);
    return tmux_server_answers(budget) ? 0 : -1;
}

bool plat_terminal_ready(const plat_budget&)
{
    // The open is non-blocking, so it takes no time of the budget.
    int fd = open_terminal();
    if (fd < 0) return false;
    close(fd);
    return true;
}

int plat_osc52_send(const char* text, std::size_t length, const plat_budget& budget)
{
    return length > plat_osc52_max_text ? 0 : osc52(text, length, false, budget);
}

int plat_osc52_clear(const plat_budget& budget) { return osc52(nullptr, 0, true, budget); }

void plat_osc52_use_selection(char letter) { osc52_selection = letter == 'p' ? 'p' : 'c'; }

int plat_osc52_read(char* buffer, std::size_t capacity, std::size_t* length, const plat_budget& budget)
{
    return osc52_read(buffer, capacity, length, budget);
}

int plat_tmux_read(char* buffer, std::size_t capacity, std::size_t* length, const plat_budget& budget)
{
    return tmux_read(buffer, capacity, length, budget);
}

void plat_release_process_terminal() { restore_terminal(); }

void plat_terminal_note_settings()
{
    int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    plat_signal_guard guard;
    if (tcgetattr(fd, &start_settings) == 0) start_noted = 1;
    close(fd);
}
