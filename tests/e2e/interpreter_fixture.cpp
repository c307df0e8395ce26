// Stands in for the command interpreter that COMSPEC names. It appends each of its arguments
// after its own name, each followed by a NUL, to the file INTERPRETER_LOG (so an empty file
// means it ran with no argument), writes "interpreter ran\n" to standard output and ends with
// the status INTERPRETER_STATUS gives (3 when unset).
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
void write_all(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n <= 0) return;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}
} // namespace

int main(int argc, char* argv[])
{
    if (const char* log = std::getenv("INTERPRETER_LOG")) {
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return 120;
        for (int i = 1; i < argc; ++i) write_all(fd, argv[i], std::strlen(argv[i]) + 1);
        close(fd);
    }
    static const char ran[] = "interpreter ran\n";
    write_all(1, ran, sizeof ran - 1);
    const char* status = std::getenv("INTERPRETER_STATUS");
    return status ? std::atoi(status) : 3;
}
