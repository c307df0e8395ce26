// A process that uses the clipboard through the platform layer directly.
//   hold <ready-file>          opens the clipboard, writes its pid into ready-file and keeps the
//                              clipboard open until a signal ends it
//   count <counter-file> <n>   n times: open the clipboard, read the decimal number in
//                              counter-file, sleep, write it back plus one, close the clipboard;
//                              the sleep between read and write loses increments unless the
//                              clipboard is really held by one process at a time
#include "os2.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {
bool write_whole(const std::string& path, const std::string& text)
{
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

long read_number(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[32] = {};
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    return n > 0 ? std::strtol(buffer, nullptr, 10) : 0;
}
} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) return 2;
    HAB hab = WinInitialize(0);
    if (hab == 0) return 3;
    if (std::strcmp(argv[1], "hold") == 0) {
        if (!WinOpenClipbrd(hab)) return 4;
        if (!write_whole(argv[2], std::to_string(getpid()))) return 5;
        for (;;) pause();
    }
    if (std::strcmp(argv[1], "count") == 0 && argc == 4) {
        long rounds = std::strtol(argv[3], nullptr, 10);
        for (long i = 0; i < rounds; ++i) {
            if (!WinOpenClipbrd(hab)) return 4;
            long value = read_number(argv[2]);
            usleep(1000);
            if (!write_whole(argv[2], std::to_string(value + 1))) return 5;
            if (!WinCloseClipbrd(hab)) return 6;
        }
        return 0;
    }
    return 2;
}
