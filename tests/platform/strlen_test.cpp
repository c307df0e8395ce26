// The strlen the programs use when built against musl: every start within a 16-byte block,
// every place of the end within the next blocks, and a text that ends on the last byte of its
// last readable page.
#include "platform_internal.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__x86_64__)
TEST(Sse2Strlen, EveryStartAndEveryEnd)
{
    alignas(16) char buffer[96];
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
    const long page = sysconf(_SC_PAGESIZE);
    char* pages = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    std::memset(pages, 'y', page);
    pages[page - 1] = '\0';
    for (long start : {0L, 1L, page - 17, page - 16, page - 2, page - 1})
        EXPECT_EQ(plat_sse2_strlen(pages + start), static_cast<std::size_t>(page - 1 - start)) << "start " << start;
    munmap(pages, 2 * page);
}
#endif
