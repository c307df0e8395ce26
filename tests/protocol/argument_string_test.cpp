// The argument string that carries the fetch object's address and the pipe's write handle
// from vorlix to tandrel: both programs must agree on every 32-bit value, signs included.
#include "argument_string.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

std::string encode(std::uint32_t address, std::uint32_t handle)
{
    char buffer[argument_string_size];
    encode_argument_string(address, handle, buffer);
    return buffer;
}

struct known_string {
    std::uint32_t address;
    std::uint32_t handle;
    const char* text;
};

const known_string known_strings[] = {
    {0x12340000, 5, "305397760;4660;5;0"},
    {0x80010000, 5, "-2147418112;-32767;5;0"},
    {0x80000000, 0x80000000, "-2147483648;-32768;-2147483648;-32768"},
    {0, 0, "0;0;0;0"},
    {0xFFFFFFFF, 0xFFFFFFFF, "-1;-1;-1;-1"},
    {0xEC000000, 3, "-335544320;-5120;3;0"},
    {0x7FFFFFFF, 0x10000, "2147483647;32767;65536;1"},
};

TEST(ArgumentString, KnownValuesEncodeAndDecodeBothWays)
{
    for (const known_string& k : known_strings) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(encode(k.address, k.handle), k.text);
        std::uint32_t address = 0, handle = 0;
        ASSERT_EQ(decode_argument_string(k.text, &address, &handle), 1);
        EXPECT_EQ(address, k.address);
        EXPECT_EQ(handle, k.handle);
    }
}

TEST(ArgumentString, LongestStringFitsTheBufferExactly)
{
    // The receiving buffer is exactly argument_string_size bytes; anything written past it
    // would land in the guard bytes.
    char buffer[argument_string_size + 16];
    std::memset(buffer, '#', sizeof buffer);
    encode_argument_string(0x80000000, 0x80000000, buffer);
    EXPECT_EQ(std::strlen(buffer), 37u);
    EXPECT_EQ(argument_string_size, 38);
    for (std::size_t i = argument_string_size; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#') << i;
}

TEST(ArgumentString, EncodeThenDecodeIsTheIdentity)
{
    const std::uint32_t values[] = {0,          1,          2,          0x7FFF,     0x8000,     0xFFFF,
                                    0x10000,    0x10001,    0x12345678, 0x7FFEFFFF, 0x7FFF0000, 0x7FFFFFFF,
                                    0x80000000, 0x80000001, 0x8000FFFF, 0xABCD8000, 0xEC000000, 0xFFFF0000,
                                    0xFFFF7FFF, 0xFFFF8000, 0xFFFFFFFE, 0xFFFFFFFF};
    for (std::uint32_t address : values)
        for (std::uint32_t handle : values) {
            std::string text = encode(address, handle);
            std::uint32_t a = 0, h = 0;
            ASSERT_EQ(decode_argument_string(text.c_str(), &a, &h), 1) << text;
            ASSERT_EQ(a, address) << text;
            ASSERT_EQ(h, handle) << text;
        }
}

// A sender that put only the low 16 bits into the first and third fields means the same values.
TEST(ArgumentString, LowHalfSendersDecodeToTheSameValues)
{
    const known_string cases[] = {
        {0x12341000, 5, "4096;4660;5;0"},
        {0x12340000, 5, "0;4660;5;0"},
        {0x80010000, 5, "0;-32767;5;0"},
        {0xFFFF1234, 0x00012345, "4660;-1;9029;1"},
        {0x8000FFFF, 0x8000FFFF, "65535;-32768;65535;-32768"},
    };
    for (const known_string& k : cases) {
        SCOPED_TRACE(k.text);
        std::uint32_t address = 0, handle = 0;
        ASSERT_EQ(decode_argument_string(k.text, &address, &handle), 1);
        EXPECT_EQ(address, k.address);
        EXPECT_EQ(handle, k.handle);
    }
}

TEST(ArgumentString, ScanRulesOfTheFormattedScan)
{
    struct accepted {
        const char* text;
        std::uint32_t address;
        std::uint32_t handle;
    };
    const accepted cases[] = {
        {" 305397760;4660;5;0", 0x12340000, 5},          // white space before the first number
        {"305397760; 4660;\t5;\n0", 0x12340000, 5},      // and before each later one
        {"+305397760;+4660;+5;+0", 0x12340000, 5},       // a plus sign
        {"-2147418112;-32767;5;0xyz", 0x80010000, 5},    // the rest after the fourth number
        {"305397760;4660;5;0;99;100", 0x12340000, 5},    // a fifth field is just more rest
        {"305397760;4660;5;0 trailing", 0x12340000, 5},
        {"305397760;4660;5;00000", 0x12340000, 5},       // leading zeros are still decimal
        {"0305397760;4660;5;0", 0x12340000, 5},
    };
    for (const accepted& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint32_t address = 0, handle = 0;
        ASSERT_EQ(decode_argument_string(c.text, &address, &handle), 1);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(handle, c.handle);
    }
}

TEST(ArgumentString, MalformedStringsAreRefused)
{
    const char* refused[] = {
        "",
        "   ",
        "5",
        "1;2;3",
        "1;2;3;",
        "1;2;3; ",
        "1;2;;3;4",
        ";1;2;3;4",
        "1,2,3,4",
        "1;2,3;4",
        "1 ;2;3;4",   // a ";" must follow its number directly
        "1;2;3 ;4",
        "1;2;3;x",
        "a;1;2;3",
        "- 1;2;3;4",  // the sign belongs to the digits
        "+-1;2;3;4",
        "0x10;0;5;0", // decimal only: the scan stops at the x
        "2147483648;0;5;0",
        "-2147483649;0;5;0",
        "0;0;5;2147483648",
        "0;0;99999999999999999999;0",
        "1;2;3;-2147483649",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        std::uint32_t address = 0xAAAAAAAA, handle = 0xBBBBBBBB;
        EXPECT_EQ(decode_argument_string(text, &address, &handle), 0);
    }
}

} // namespace
