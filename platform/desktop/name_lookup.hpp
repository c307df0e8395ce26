// A host name's addresses within a deadline. The C library's getaddrinfo (musl's and glibc's
// alike) waits on a silent resolver for as long as resolv.conf says, whatever the caller's
// budget, so the lookup runs in a short-lived child that sends the addresses back through a
// pipe; the child is killed and reaped at the deadline. A numeric address needs no lookup and
// no child.
#pragma once

#include "deadline.hpp"

#include <sys/socket.h>

struct plat_address {
    sockaddr_storage address;
    socklen_t length;
};

// The addresses of host for a TCP connection to port, at most count of them, in the order the
// resolver gives: how many were stored (0 when the name has none), or -1 when the lookup failed
// or the deadline passed.
int plat_lookup_host(const char* host, int port, plat_address* out, int count, plat_deadline deadline);
