#include "argument_string.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {
std::int32_t high_half(std::uint32_t value) { return static_cast<std::int32_t>(value) >> 16; }

std::uint32_t recombine(long low, long high)
{
    return (static_cast<std::uint32_t>(high) << 16) | static_cast<std::uint32_t>(low);
}

// One "%d" conversion: white space, a sign, digits. sscanf itself would give undefined
// results for numbers past the int range, so the scan is done by strtol, which reports them.
bool scan_number(const char*& p, long* value)
{
    char* end;
    errno = 0;
    long v = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    // strtol also takes "0x..." only with base 0 or 16, so base 10 matches %d exactly.
    *value = v;
    p = end;
    return true;
}
} // namespace

void encode_argument_string(std::uint32_t address, std::uint32_t write_handle, char* buffer)
{
    snprintf(buffer, argument_string_size, "%d;%d;%d;%d", static_cast<int>(static_cast<std::int32_t>(address)),
             static_cast<int>(high_half(address)), static_cast<int>(static_cast<std::int32_t>(write_handle)),
             static_cast<int>(high_half(write_handle)));
}

int decode_argument_string(const char* text, std::uint32_t* address, std::uint32_t* write_handle)
{
    if (text == nullptr) return 0;
    long field[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != ';') return 0;
            ++p;
        }
        if (!scan_number(p, &field[i])) return 0;
    }
    *address = recombine(field[0], field[1]);
    *write_handle = recombine(field[2], field[3]);
    return 1;
}
