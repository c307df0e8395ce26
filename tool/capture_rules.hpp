// The growth and terminator rules of input capture, free of process state so that they can be
// run against any reader.
//
// The input object is committed from its base in chunks laid end to end; chunk k holds
// 4096 * 2^k bytes. A redirected read asks for the room left in the current chunk, a
// character-device read for one byte, so a read never passes the committed range, and the next
// chunk is committed as soon as one is exactly full: when input ends, at least one committed
// byte lies behind the data, the place of the terminator.
#pragma once

#include "os2_types.hpp"

constexpr ULONG first_chunk_size = 4096;
constexpr unsigned char end_of_console_input = 0x1A;

inline ULONG input_read_count(ULONG room, int redirected) { return redirected ? room : 1; }

// From a character device, a 0x1A ends the input; in a file or a pipe it is data.
inline int is_end_mark(int redirected, ULONG count, unsigned char byte_read)
{
    return !redirected && count > 0 && byte_read == end_of_console_input;
}

// Reads standard input to its end at base. read(position, count) returns the bytes it stored
// (0 at the end); commit(position, size) commits a chunk and returns false when it cannot (the
// caller's loop then stops, as the program does when it fails). Returns the end mark; *length
// counts every byte read, a final 0x1A included.
template <class Read, class Commit>
int capture_loop(char* base, int redirected, ULONG* length, Read read, Commit commit)
{
    ULONG chunk = first_chunk_size;
    char* position = base;
    int end_mark = 0;
    ULONG count = 0;
    if (!commit(position, chunk)) return 0;
    do {
        ULONG room = chunk;
        do {
            count = read(position, input_read_count(room, redirected));
            end_mark = is_end_mark(redirected, count, static_cast<unsigned char>(*position));
            position += count;
            *length += count;
            room -= count;
        } while (room > 0 && count > 0 && !end_mark);
        if (room == 0) {
            // Before the end of input is considered, also when the byte that filled the
            // chunk was the 0x1A.
            chunk *= 2;
            if (!commit(position, chunk)) return end_mark;
        }
    } while (count > 0 && !end_mark);
    return end_mark;
}

// Drops the end mark from the count and ends non-empty input with a NUL unless its own last
// byte is one. Returns the final length: 0 for empty input, else the text block's length.
inline ULONG terminate_input(char* base, ULONG length, int end_mark)
{
    if (end_mark) --length;
    if (length == 0) return 0;
    if (base[length - 1] != '\0') base[length++] = '\0';
    return length;
}
