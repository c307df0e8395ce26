// Stands in for tandrel where a test needs a server that is slow or misbehaves. A test copies
// it, under the name tandrel, beside a copy of vorlix. It learns what to do from the
// environment, which it inherits from vorlix:
//   FAKE_SERVER_READY  a fifo; the server writes its process id into it as soon as it runs
//   FAKE_SERVER_GO     a fifo; the server then waits until the test has opened and closed it
//   FAKE_SERVER_MODE   what it does next:
//     real       becomes the real server FAKE_SERVER_REAL with the same argument
//     fail       ends with status 1
//     kill       dies by SIGKILL
//     silent     ends with status 0 and writes nothing
//     short      writes only half a length message, then ends with status 0
//     length=N   writes N as the length message, copies nothing, ends with status 0
#include "argument_string.hpp"
#include "fetch.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
void signal_ready()
{
    const char* ready = std::getenv("FAKE_SERVER_READY");
    if (!ready) return;
    int fd = open(ready, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    char text[16];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    (void)!write(fd, text, static_cast<std::size_t>(n));
    close(fd);
}

void wait_for_go()
{
    const char* go = std::getenv("FAKE_SERVER_GO");
    if (!go) return;
    int fd = open(go, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char byte;
    while (read(fd, &byte, 1) > 0) {}
    close(fd);
}
} // namespace

int main(int argc, char* argv[])
{
    signal_ready();
    wait_for_go();
    const char* mode = std::getenv("FAKE_SERVER_MODE");
    if (!mode) mode = "real";
    if (std::strcmp(mode, "real") == 0) {
        const char* real = std::getenv("FAKE_SERVER_REAL");
        if (!real) return 121;
        execv(real, argv);
        return 122;
    }
    if (std::strcmp(mode, "fail") == 0) return 1;
    if (std::strcmp(mode, "kill") == 0) raise(SIGKILL);
    if (std::strcmp(mode, "silent") == 0) return 0;

    std::uint32_t address, handle;
    if (argc != 2 || !decode_argument_string(argv[1], &address, &handle)) return 123;
    ULONG length = 0;
    std::size_t count = length_message_size;
    if (std::strcmp(mode, "short") == 0)
        count = length_message_size / 2;
    else if (std::strncmp(mode, "length=", 7) == 0)
        length = static_cast<ULONG>(std::strtoul(mode + 7, nullptr, 10));
    else
        return 124;
    if (write(static_cast<int>(handle), &length, count) != static_cast<ssize_t>(count)) return 125;
    return 0;
}
