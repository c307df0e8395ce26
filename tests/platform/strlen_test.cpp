// The strlen the programs use when built against musl, and the bounded search for a text's end:
// every start within a 16-byte block, every place of the end (and of the bound) within the next
// blocks, past the 64-byte steps, and a text that ends on the last byte of its last readable
// page.
#include "platform_internal.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {
// One readable page of 'y' with an unmapped-for-reading page after it: a read past its end faults.
struct page_before_a_hole {
    const long page = sysconf(_SC_PAGESIZE);
    char* bytes = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    bool guarded = bytes != MAP_FAILED && mprotect(bytes + page, page, PROT_NONE) == 0;
    page_before_a_hole()
    {
        if (guarded) std::memset(bytes, 'y', page);
    }
    ~page_before_a_hole()
    {
        if (bytes != MAP_FAILED) munmap(bytes, 2 * page);
    }
};
} // namespace

#if defined(__x86_64__)
TEST(Sse2Strlen, EveryStartAndEveryEnd)
{
    alignas(64) char buffer[224];
    for (std::size_t start = 0; start < 16; ++start) {
        for (std::size_t length = 0; start + length < sizeof buffer; ++length) {
            std::memset(buffer, 'x', sizeof buffer);
            buffer[start + length] = '\0';
            ASSERT_EQ(plat_sse2_strlen(buffer + start), length) << "start " << start << ", length " << length;
        }
    }
}

TEST(Sse2Strlen, HighBytesAreNotTheEnd)
{
    alignas(16) char buffer[64];
    std::memset(buffer, 0x80, sizeof buffer);
    buffer[37] = '\0';
    EXPECT_EQ(plat_sse2_strlen(buffer + 3), 34u);
}

TEST(Sse2Strlen, TextEndingAtTheEndOfItsLastPageReadsNoFurther)
{
    page_before_a_hole p;
    ASSERT_TRUE(p.guarded);
    p.bytes[p.page - 1] = '\0';
    for (long start : {0L, 1L, p.page - 17, p.page - 16, p.page - 2, p.page - 1})
        EXPECT_EQ(plat_sse2_strlen(p.bytes + start), static_cast<std::size_t>(p.page - 1 - start)) << "start " << start;
}
#endif

TEST(TextLength, TheFirstNulWithinTheBoundOrTheBound)
{
    alignas(64) char buffer[224];
    for (std::size_t start = 0; start < 16; ++start) {
        for (std::size_t most = 0; start + most <= 200; ++most) {
            // No NUL anywhere, one right at the bound, one before it and one just past it.
            for (std::size_t nul : {std::size_t{224}, start + most, start + most / 2, start + most + 1}) {
                std::memset(buffer, 'x', sizeof buffer);
                if (nul < sizeof buffer) buffer[nul] = '\0';
                std::size_t expected = nul < start + most ? nul - start : most;
                ASSERT_EQ(plat_text_length(buffer + start, most), expected)
                    << "start " << start << ", most " << most << ", NUL at " << nul;
            }
        }
    }
}

TEST(TextLength, ABoundAtTheEndOfTheLastReadablePageReadsNoFurther)
{
    page_before_a_hole p;
    ASSERT_TRUE(p.guarded);
    for (long start : {0L, 1L, p.page - 65, p.page - 64, p.page - 17, p.page - 1}) {
        auto most = static_cast<std::size_t>(p.page - start);
        EXPECT_EQ(plat_text_length(p.bytes + start, most), most) << "start " << start;
    }
}
