// vorlix: the tool state, zero at start; vorlix.hpp says what each variable holds.
#include "vorlix.hpp"

std::int32_t action;
std::int32_t echo_input;
const char* prog_name;
std::int32_t stdin_redirected;
std::int32_t stdout_redirected;
HAB hab;
BOOL clipboard_open;
BOOL clipboard_given;
PVOID input_buffer;
ULONG input_length;
PVOID clip_memory;
PVOID fetch_memory;
ULONG fetched_length;
HFILE pipe_read;
HFILE pipe_write;
