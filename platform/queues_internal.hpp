// What queues and sessions share: the termination records of started programs.
#pragma once

#include "os2_types.hpp"

// The index of this process's queue of that name, or -1.
int plat_find_queue(PCSZ name);

struct plat_session_end {
    ULONG session_id;
    PID pid;
    USHORT result_code; // exit status; 128 + N for a program ended by signal N
};

// Takes the end of a session whose TermQ is the queue at index, waiting for one to end when
// wait is set. False when no such session exists (or, without wait, none has ended yet).
bool plat_take_session_end(int queue_index, bool wait, plat_session_end* end);
