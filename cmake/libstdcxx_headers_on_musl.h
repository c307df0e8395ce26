// Read before every file built against musl. The compiler's C++ headers were configured for
// glibc and ask it for its version; musl answers no such question, and needs none of what
// glibc's versions switch on.
#define __GLIBC_PREREQ(major, minor) 0
