// The argument string that tandrel decodes arrives on its command line, so the decoder meets
// any text. It must stay inside the string, agree with the standard formatted scan it stands
// in for, and give back exactly what the encoder put in.
#include "argument_string.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

struct pair {
    std::uint32_t address;
    std::uint32_t write_handle;
    bool operator==(const pair&) const = default;
};

// The encoder writes into a buffer of exactly the documented size, so a longer string is a
// heap overflow that ASan reports.
std::unique_ptr<char[]> encode(pair p)
{
    auto text = std::make_unique<char[]>(argument_string_size);
    encode_argument_string(p.address, p.write_handle, text.get());
    return text;
}

// Four signed decimal numbers separated by ';', no blanks, no '+', three separators.
void check_encoded_form(const char* text)
{
    std::size_t length = std::strlen(text);
    check(length >= 7 && length <= argument_string_size - 1);
    int separators = 0;
    bool field_start = true;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == ';') {
            check(!field_start);
            ++separators;
            field_start = true;
        } else if (c == '-') {
            check(field_start);
            field_start = false;
        } else {
            check(c >= '0' && c <= '9');
            field_start = false;
        }
    }
    check(separators == 3 && !field_start);
}

void check_round_trip(pair p)
{
    auto text = encode(p);
    check_encoded_form(text.get());
    pair back{};
    check(decode_argument_string(text.get(), &back.address, &back.write_handle) == 1);
    check(back == p);
}

// What sscanf's "%d;%d;%d;%d" makes of the text, where it is defined: with "%ld" every number
// of the int range converts exactly and every larger one lands outside it (saturated or not).
bool scan_reference(const char* text, pair* p)
{
    long field[4];
    if (std::sscanf(text, "%ld;%ld;%ld;%ld", &field[0], &field[1], &field[2], &field[3]) != 4) return false;
    for (long f : field)
        if (f < INT32_MIN || f > INT32_MAX) return false;
    auto join = [](long low, long high) {
        return (static_cast<std::uint32_t>(high) << 16) | static_cast<std::uint32_t>(low);
    };
    p->address = join(field[0], field[1]);
    p->write_handle = join(field[2], field[3]);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Exactly the bytes and one NUL: any read past the terminator leaves the allocation.
    auto text = std::make_unique<char[]>(size + 1);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';

    pair decoded{0xDEADBEEF, 0xDEADBEEF};
    int ok = decode_argument_string(text.get(), &decoded.address, &decoded.write_handle);
    check(ok == 0 || ok == 1);
    pair reference{};
    bool reference_ok = scan_reference(text.get(), &reference);
    check((ok == 1) == reference_ok);
    if (ok) {
        check(decoded == reference);
        check_round_trip(decoded);
    }

    if (size >= 8) {
        pair p;
        std::memcpy(&p.address, data, 4);
        std::memcpy(&p.write_handle, data + 4, 4);
        check_round_trip(p);
    }
    return 0;
}
