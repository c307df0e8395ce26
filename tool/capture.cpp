// vorlix: capture of standard input into the reserved input object.
#include "capture_rules.hpp"
#include "vorlix.hpp"

// Reserves addresses only: without PAG_COMMIT no page may be touched until commit_range has
// covered it. Has to run before capture_input, which takes input_buffer as its base.
void reserve_input_buffer()
{
    APIRET rc = DosAllocMem(&input_buffer, reserved_object_size, PAG_READ | PAG_WRITE);
    if (rc != NO_ERROR) fail("error %lu on DosAllocMem", static_cast<unsigned long>(rc));
}

void commit_range(PVOID address, ULONG size)
{
    APIRET rc = DosSetMem(address, size, PAG_COMMIT | PAG_DEFAULT);
    if (rc != NO_ERROR) fail("error %lu on DosSetMem", static_cast<unsigned long>(rc));
}

// Expects input_length to be 0 on entry, as capture_loop adds to it.
void capture_input()
{
    auto* base = static_cast<char*>(input_buffer);
    auto read = [](char* position, ULONG count) {
        ULONG got = 0;
        APIRET rc = DosRead(0, position, count, &got);
        if (rc != NO_ERROR) fail("error %lu on DosRead", static_cast<unsigned long>(rc));
        return got;
    };
    auto commit = [](char* position, ULONG size) {
        commit_range(position, size);
        return true;
    };
    int end_mark = capture_loop(base, stdin_redirected, &input_length, read, commit);
    input_length = terminate_input(base, input_length, end_mark);
    // For empty input this return also keeps input_length - 1 from wrapping around below.
    if (input_length == 0 || !echo_input) return;
    ULONG written;
    // The last byte of the block is left out: "ab" is stored as three bytes and echoed as two.
    APIRET rc = DosWrite(1, base, input_length - 1, &written);
    if (rc != NO_ERROR) fail("error %lu on DosWrite", static_cast<unsigned long>(rc));
}
