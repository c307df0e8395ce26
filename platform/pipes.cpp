// Unnamed pipes, reads and writes.
#include "pipes.hpp"

#include "platform_internal.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {
// Read ends made by DosCreatePipe. Their reads never wait: the length message is read only
// after its writer has ended, and a writer that ended without writing must be an error, not
// a hang (this process holds the write end too, so end of input never comes).
constexpr int max_pipes = 16;
int pipe_read_ends[max_pipes];
int pipe_read_count = 0;

bool is_pipe_read_end(int fd)
{
    for (int i = 0; i < pipe_read_count; ++i)
        if (pipe_read_ends[i] == fd) return true;
    return false;
}

void forget_pipe_read_end(int fd)
{
    for (int i = 0; i < pipe_read_count; ++i)
        if (pipe_read_ends[i] == fd) {
            pipe_read_ends[i] = pipe_read_ends[--pipe_read_count];
            return;
        }
}

// A handle someone else left non-blocking is waited on, so that callers always see a
// blocking read or write.
void wait_for(int fd, short events)
{
    pollfd p = {fd, events, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {}
}
} // namespace

APIRET DosCreatePipe(PHFILE phfRead, PHFILE phfWrite, ULONG cb)
{
    APIRET code;
    if (plat_fault("DosCreatePipe", &code)) return code;
    if (phfRead == nullptr || phfWrite == nullptr) return ERROR_INVALID_PARAMETER;
    (void)cb; // a Linux pipe holds at least a page, more than any size asked for here
    plat_signal_guard guard;
    if (pipe_read_count == max_pipes) return ERROR_TOO_MANY_OPEN_FILES;
    int fds[2];
    if (pipe2(fds, 0) != 0) return plat_error_from_errno(errno, plat_doing::file_io);
    // Handles 0 to 2 would read as "not held", and a closed standard stream must not become
    // the pipe that a started program inherits as its input.
    // A move that fails closes what it was moving; the other end goes too.
    int r = plat_move_above_stderr(fds[0], false);
    if (r < 0) {
        APIRET rc = plat_error_from_errno(errno, plat_doing::file_io);
        close(fds[1]);
        return rc;
    }
    int w = plat_move_above_stderr(fds[1], false);
    if (w < 0) {
        APIRET rc = plat_error_from_errno(errno, plat_doing::file_io);
        close(r);
        return rc;
    }
    fcntl(r, F_SETFL, fcntl(r, F_GETFL) | O_NONBLOCK);
    pipe_read_ends[pipe_read_count++] = r;
    *phfRead = static_cast<HFILE>(r);
    *phfWrite = static_cast<HFILE>(w);
    return NO_ERROR;
}

namespace {
APIRET read_into(int fd, PVOID pBuffer, ULONG cbRead, PULONG pcbActual)
{
    for (;;) {
        ssize_t n = read(fd, pBuffer, cbRead);
        if (n >= 0) {
            *pcbActual = static_cast<ULONG>(n);
            return NO_ERROR;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (is_pipe_read_end(fd)) return ERROR_NO_DATA;
            wait_for(fd, POLLIN);
            continue;
        }
        return plat_error_from_errno(errno, plat_doing::file_io);
    }
}
} // namespace

APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual)
{
    APIRET code;
    if (plat_fault("DosRead", &code)) return code;
    if (pcbActual == nullptr || (pBuffer == nullptr && cbRead != 0)) return ERROR_INVALID_PARAMETER;
    *pcbActual = 0;
    int fd = static_cast<int>(hFile);
    plat_prepare_read(fd, pBuffer, cbRead);
    APIRET rc = read_into(fd, pBuffer, cbRead, pcbActual);
    plat_read_finished();
    return rc;
}

APIRET DosWrite(HFILE hFile, const void* pBuffer, ULONG cbWrite, PULONG pcbActual)
{
    APIRET code;
    if (plat_fault("DosWrite", &code)) return code;
    if (pcbActual == nullptr || (pBuffer == nullptr && cbWrite != 0)) return ERROR_INVALID_PARAMETER;
    *pcbActual = 0;
    int fd = static_cast<int>(hFile);
    const char* p = static_cast<const char*>(pBuffer);
    if (cbWrite == 0) {
        // Writing nothing still tells a handle that is not open for writing from one that is.
        ssize_t n;
        do {
            n = write(fd, p, 0);
        } while (n < 0 && errno == EINTR);
        return n < 0 ? plat_error_from_errno(errno, plat_doing::file_io) : NO_ERROR;
    }
    ULONG done = 0;
    while (done < cbWrite) {
        ssize_t n = write(fd, p + done, cbWrite - done);
        if (n > 0) {
            done += static_cast<ULONG>(n);
            *pcbActual = done;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            wait_for(fd, POLLOUT);
            continue;
        }
        return n == 0 ? ERROR_WRITE_FAULT : plat_error_from_errno(errno, plat_doing::file_io);
    }
    return NO_ERROR;
}

APIRET DosClose(HFILE hFile)
{
    APIRET code;
    if (plat_fault("DosClose", &code)) return code;
    int fd = static_cast<int>(hFile);
    plat_signal_guard guard;
    forget_pipe_read_end(fd);
    if (close(fd) != 0 && errno == EBADF) return ERROR_INVALID_HANDLE;
    return NO_ERROR;
}
