// Unnamed pipes and handles: DosCreatePipe, DosRead, DosWrite, DosClose, as the input capture
// and the fetch protocol between vorlix and tandrel rely on them.
#include "forked_child.hpp"
#include "os2.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace test_support;

namespace {
// Tells whether the descriptor stays open across exec. A number that is not open makes fcntl fail
// and gives false.
bool inheritable(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

// A handle number that is not open in this process.
HFILE closed_handle()
{
    // The number is free only until something opens a descriptor again, so callers use it before
    // opening anything else.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return static_cast<HFILE>(fd);
}

// The product alone repeats every 256 bytes, so a lost or repeated 4,096-byte block would go
// unnoticed. The shifted term adds one for each such block: byte 0 is 0, byte 4,096 is 1.
unsigned char pattern_byte(std::size_t i) { return static_cast<unsigned char>((i * 131 + (i >> 12)) & 0xFF); }

// In a fresh process whose SIGPIPE was left at its default by the parent: a write into a pipe
// without reader must be an error code, not the end of the process.
int role_write_to_closed_reader()
{
    HFILE r = 0, w = 0;
    // Codes 2 and 3 mean the preparation failed, and 1 means the write gave the wrong result. If
    // SIGPIPE ends the process, none of them is returned.
    if (DosCreatePipe(&r, &w, 4) != NO_ERROR) return 2;
    if (DosClose(r) != NO_ERROR) return 3;
    ULONG written = 99;
    APIRET rc = DosWrite(w, "abcd", 4, &written);
    if (rc != ERROR_BROKEN_PIPE) {
        std::fprintf(stderr, "DosWrite gave %lu, expected 109\n", static_cast<unsigned long>(rc));
        return 1;
    }
    return 0;
}
} // namespace

TEST(DosCreatePipe, BothHandlesAreAboveTwoAndInheritable)
{
    HFILE r = 0, w = 0;
    ASSERT_EQ(DosCreatePipe(&r, &w, 4), NO_ERROR);
    // Handles 0 to 2 are the standard streams, which a pipe end must not replace.
    EXPECT_GT(r, 2u);
    EXPECT_GT(w, 2u);
    EXPECT_NE(r, w);
    // Both ends have to survive exec to reach a program started later.
    EXPECT_TRUE(inheritable(static_cast<int>(r)));
    EXPECT_TRUE(inheritable(static_cast<int>(w)));
    EXPECT_EQ(DosClose(r), NO_ERROR);
    EXPECT_EQ(DosClose(w), NO_ERROR);
}

TEST(DosCreatePipe, HandlesAreAboveTwoEvenWhenTheStandardStreamsAreClosed)
{
    EXPECT_CHILD_PASSED(in_child([] {
        // The copies go to 10 or above, so that they do not take the low numbers whose use is
        // being tested, and they let the messages be printed later.
        int saved_out = fcntl(1, F_DUPFD_CLOEXEC, 10), saved_err = fcntl(2, F_DUPFD_CLOEXEC, 10);
        // The kernel gives out the lowest free numbers, so a plain pipe would now land on 0 and 1.
        close(0);
        close(1);
        close(2);
        HFILE r = 0, w = 0;
        APIRET rc = DosCreatePipe(&r, &w, 4);
        // Recorded before the streams are restored, because putting them back would change what
        // the low numbers refer to.
        bool r_inheritable = inheritable(static_cast<int>(r)), w_inheritable = inheritable(static_cast<int>(w));
        int free_fd = open("/dev/null", O_RDONLY); // the lowest free number: 0 must still be free
        // Messages need the streams back; the handles were recorded first.
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        ASSERT_EQ(rc, NO_ERROR);
        EXPECT_GT(r, 2u);
        EXPECT_GT(w, 2u);
        EXPECT_NE(r, w);
        EXPECT_TRUE(r_inheritable);
        EXPECT_TRUE(w_inheritable);
        EXPECT_EQ(free_fd, 0) << "the pipe took a standard stream's number";
    }));
}

// With 0 to 2 closed and no number above 2 to be had, the pipe's ends land on 0 and 1 and cannot
// be moved: the call fails, and neither end stays open.
TEST(DosCreatePipe, EndsThatCannotBeMovedAboveTwoAreBothClosed)
{
    EXPECT_CHILD_PASSED(in_child([] {
        int saved_out = fcntl(1, F_DUPFD_CLOEXEC, 10), saved_err = fcntl(2, F_DUPFD_CLOEXEC, 10);
        // A limit of 3 allows descriptors 0 to 2 and refuses higher new numbers.
        struct rlimit old_limit, three = {3, 3};
        getrlimit(RLIMIT_NOFILE, &old_limit);
        // The hard limit stays as it was, since a process without privileges could not raise it
        // again afterwards.
        three.rlim_max = old_limit.rlim_max;
        close(0);
        close(1);
        close(2);
        // Descriptors already open above the limit, such as the two saved streams, stay usable.
        setrlimit(RLIMIT_NOFILE, &three);
        HFILE r = 0, w = 0;
        APIRET rc = DosCreatePipe(&r, &w, 4);
        bool open_after[3];
        // Looked at before the streams are restored, as 1 and 2 would otherwise be open in any
        // case.
        for (int fd = 0; fd < 3; ++fd) open_after[fd] = fcntl(fd, F_GETFD) >= 0;
        setrlimit(RLIMIT_NOFILE, &old_limit);
        for (int fd = 0; fd < 3; ++fd) close(fd);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        EXPECT_EQ(rc, ERROR_TOO_MANY_OPEN_FILES);
        for (int fd = 0; fd < 3; ++fd) EXPECT_FALSE(open_after[fd]) << "descriptor " << fd << " left open";
    }));
}

TEST(DosWrite, NothingToAnOpenPipeIsDone)
{
    HFILE r = 0, w = 0;
    ASSERT_EQ(DosCreatePipe(&r, &w, 4), NO_ERROR);
    // The start value of 99 shows that the call itself stores the zero.
    ULONG written = 99;
    EXPECT_EQ(DosWrite(w, "", 0, &written), NO_ERROR);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(DosClose(r), NO_ERROR);
    EXPECT_EQ(DosClose(w), NO_ERROR);
}

TEST(DosWrite, FourBytesFitIntoTheEmptyPipeWithNoReaderWaiting)
{
    HFILE r = 0, w = 0;
    ASSERT_EQ(DosCreatePipe(&r, &w, 4), NO_ERROR);
    // Four different byte values, so that a lost or reordered byte changes the number. The same
    // thread writes and then reads, so a write that waited for a reader would hang here.
    ULONG length = 0x01020304, written = 0;
    EXPECT_EQ(DosWrite(w, &length, 4, &written), NO_ERROR);
    EXPECT_EQ(written, 4u);
    ULONG got = 0, read_count = 0;
    EXPECT_EQ(DosRead(r, &got, 4, &read_count), NO_ERROR);
    EXPECT_EQ(read_count, 4u);
    EXPECT_EQ(got, length);
    EXPECT_EQ(DosClose(r), NO_ERROR);
    EXPECT_EQ(DosClose(w), NO_ERROR);
}

TEST(DosRead, EmptyPipeReadEndReturnsAtOnceWithNoData)
{
    // In a child, so that a read that waits ends at the bound instead of hanging the test.
    EXPECT_CHILD_PASSED(in_child(
        [] {
            HFILE r = 0, w = 0;
            ASSERT_EQ(DosCreatePipe(&r, &w, 4), NO_ERROR);
            char buffer[4];
            ULONG count = 77;
            // An empty pipe with its write end still open gives an error code of its own, apart
            // from end of input.
            EXPECT_EQ(DosRead(r, buffer, 4, &count), ERROR_NO_DATA);
            EXPECT_EQ(count, 0u);
            // Data that arrives later is read, and then the pipe is empty again.
            ULONG written = 0;
            ASSERT_EQ(DosWrite(w, "ab", 2, &written), NO_ERROR);
            EXPECT_EQ(DosRead(r, buffer, 4, &count), NO_ERROR);
            // A read returns what is there, two of the four bytes asked for, and does not wait for
            // the rest.
            EXPECT_EQ(count, 2u);
            EXPECT_EQ(DosRead(r, buffer, 4, &count), ERROR_NO_DATA);
            // With the write end closed the empty pipe is at end of input.
            EXPECT_EQ(DosClose(w), NO_ERROR);
            // Set again so that the zero below must come from this read. End of input is NO_ERROR
            // with a count of 0, unlike the ERROR_NO_DATA above.
            count = 77;
            EXPECT_EQ(DosRead(r, buffer, 4, &count), NO_ERROR);
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(DosClose(r), NO_ERROR);
        },
        10s));
}

TEST(DosRead, WaitsForDataOnAHandleThatAnotherProgramMadeNonBlocking)
{
    int fds[2];
    // Made with pipe2 and not with DosCreatePipe. Both kinds are non-blocking, yet DosRead has to
    // wait on this one and return at once on the other.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::fflush(nullptr);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(fds[0]);
        usleep(50000); // so that the read below most likely finds the pipe empty
        ssize_t n = write(fds[1], "late", 4);
        _exit(n == 4 ? 0 : 1);
    }
    // If this process kept its write end, a writer that died early would leave the read waiting
    // without an end of input.
    close(fds[1]);
    char buffer[8] = {};
    ULONG count = 0;
    EXPECT_EQ(DosRead(static_cast<HFILE>(fds[0]), buffer, sizeof buffer, &count), NO_ERROR);
    EXPECT_EQ(std::string(buffer, count), "late");
    ending e = wait_for(writer);
    EXPECT_TRUE(e.exited && e.code == 0) << describe(e);
    close(fds[0]);
}

TEST(DosWrite, ClosedReaderIsBrokenPipe)
{
    HFILE r = 0, w = 0;
    ASSERT_EQ(DosCreatePipe(&r, &w, 4), NO_ERROR);
    ASSERT_EQ(DosClose(r), NO_ERROR);
    ULONG written = 0;
    EXPECT_EQ(DosWrite(w, "abcd", 4, &written), ERROR_BROKEN_PIPE);
    EXPECT_EQ(DosClose(w), NO_ERROR);
}

TEST(DosWrite, ClosedReaderDoesNotEndTheProcessBySigpipe)
{
    // The role runs in a freshly started program. An ignored SIGPIPE would be passed on through
    // exec and hide the problem, so the default action is set explicitly beforehand.
    pid_t pid = start_role("write_to_closed_reader", {}, [] {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
    });
    ASSERT_GT(pid, 0);
    ending e = wait_for(pid);
    EXPECT_TRUE(e.exited && e.code == 0) << describe(e);
    EXPECT_NE(e.signal, SIGPIPE);
}

TEST(Handles, NotOpenIsInvalidHandle)
{
    HFILE bad = closed_handle();
    char buffer[4] = {};
    ULONG count = 0;
    EXPECT_EQ(DosRead(bad, buffer, 4, &count), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosWrite(bad, "abcd", 4, &count), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosClose(bad), ERROR_INVALID_HANDLE);
    // A length of zero does not skip the handle check, whereas on an open pipe the same write
    // succeeds.
    EXPECT_EQ(DosWrite(bad, "", 0, &count), ERROR_INVALID_HANDLE) << "writing nothing";
    EXPECT_EQ(DosWrite(bad, nullptr, 0, &count), ERROR_INVALID_HANDLE) << "writing nothing";
    // Taken as a signed descriptor this handle is -1, which must be refused like any other that is
    // not open.
    EXPECT_EQ(DosRead(0xFFFFFFFFu, buffer, 4, &count), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosWrite(0xFFFFFFFFu, "abcd", 4, &count), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosClose(0xFFFFFFFFu), ERROR_INVALID_HANDLE);
}

TEST(Handles, ClosedPipeHandlesAreNotOpen)
{
    HFILE r = 0, w = 0;
    ASSERT_EQ(DosCreatePipe(&r, &w, 4), NO_ERROR);
    EXPECT_EQ(DosClose(r), NO_ERROR);
    EXPECT_EQ(DosClose(w), NO_ERROR);
    EXPECT_EQ(DosClose(r), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosClose(w), ERROR_INVALID_HANDLE);
}

TEST(DosWrite, LargeWriteIntoASlowReaderDeliversEveryByte)
{
    // 8,388,625 bytes, far more than a pipe holds, so the writer has to wait for room many times.
    // The odd 17 bytes make the end fall off every block boundary.
    constexpr std::size_t total = 8 * 1024 * 1024 + 17;
    HFILE r = 0, w = 0;
    ASSERT_EQ(DosCreatePipe(&r, &w, 4), NO_ERROR);
    std::fflush(nullptr);
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        alarm(120); // a reader that got stuck ends, and the write below fails instead of waiting
        // The reader must drop its copy of the write end, or it would never see end of input.
        close(static_cast<int>(w));
        int fd = static_cast<int>(r); // non-blocking, as DosCreatePipe made it
        std::size_t got = 0, reads = 0;
        bool same = true;
        char buffer[1000];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            // The pipe is empty but still has a writer. Polling sleeps until there is data or the
            // writer closes, where another read at once would only spin.
            if (n < 0 && errno == EAGAIN) {
                pollfd p = {fd, POLLIN, 0};
                poll(&p, 1, -1);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i)
                if (static_cast<unsigned char>(buffer[i]) != pattern_byte(got + static_cast<std::size_t>(i))) same = false;
            got += static_cast<std::size_t>(n);
            // A pause after every hundred reads, at most 100,000 bytes, keeps the reader behind so
            // that the pipe fills up.
            if (++reads % 100 == 0) usleep(1000);
        }
        if (got != total || !same) {
            std::fprintf(stderr, "reader got %zu bytes, expected %zu; same bytes: %d\n", got, total, same);
            _exit(1);
        }
        _exit(0);
    }
    // With this copy closed, the death of the reader leaves the pipe without any, and the write
    // below fails instead of waiting.
    EXPECT_EQ(DosClose(r), NO_ERROR);
    std::vector<unsigned char> data(total);
    for (std::size_t i = 0; i < total; ++i) data[i] = pattern_byte(i);
    ULONG written = 0;
    EXPECT_EQ(DosWrite(w, data.data(), static_cast<ULONG>(total), &written), NO_ERROR);
    // One call must deliver everything; the caller does not have to loop over partial writes.
    EXPECT_EQ(written, total);
    // Comes before the wait because the reader ends only at end of input.
    EXPECT_EQ(DosClose(w), NO_ERROR);
    // Longer than the reader's alarm of 120 seconds, so a stuck reader is reported by its own
    // signal first.
    ending e = wait_for(reader, 150s);
    EXPECT_TRUE(e.exited && e.code == 0) << "reader " << describe(e);
}

TEST(DosRead, ReadsWhatAFileHoldsThenEndOfInput)
{
    char path[] = "/tmp/vorlix-pipes-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file alive, and nothing is left in the directory even if the
    // test fails.
    unlink(path);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    // Writing moved the offset to 5; without the step back the first read would already be at the
    // end.
    lseek(fd, 0, SEEK_SET);
    char buffer[16];
    ULONG count = 0;
    EXPECT_EQ(DosRead(static_cast<HFILE>(fd), buffer, sizeof buffer, &count), NO_ERROR);
    EXPECT_EQ(std::string(buffer, count), "hello");
    EXPECT_EQ(DosRead(static_cast<HFILE>(fd), buffer, sizeof buffer, &count), NO_ERROR);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(DosClose(static_cast<HFILE>(fd)), NO_ERROR);
}

int main(int argc, char** argv)
{
    // The role name must match the one that ClosedReaderDoesNotEndTheProcessBySigpipe passes to
    // start_role.
    return role_or_tests_main(argc, argv, {{"write_to_closed_reader", role_write_to_closed_reader}});
}
