// The tool state of vorlix and the routines its files share.
#pragma once

#include "os2.hpp"

#include <cstdint>

// Action codes; 0 while none is chosen.
constexpr std::int32_t action_none = 0;
constexpr std::int32_t action_code_append = 1;
constexpr std::int32_t action_code_clear = 2;
constexpr std::int32_t action_code_execute = 3;
constexpr std::int32_t action_code_prepend = 4;
constexpr std::int32_t action_code_read = 5;
constexpr std::int32_t action_code_write = 6;

// The size of the input object and of the fetch object.
constexpr ULONG reserved_object_size = 0x4000000;

// Tool state: zero at start. A variable that stands for a resource is set straight from the
// call that acquires it and is never set back; nonzero means held, and release_resources gives
// back exactly what these show.
extern std::int32_t action;
extern std::int32_t echo_input;
extern const char* prog_name;
extern std::int32_t stdin_redirected;
extern std::int32_t stdout_redirected;
extern HAB hab;
extern BOOL clipboard_open;
extern BOOL clipboard_given;   // clip_memory now belongs to the clipboard
extern PVOID input_buffer;
extern ULONG input_length;     // 0 for empty input, else the text block's length
extern PVOID clip_memory;
extern PVOID fetch_memory;
extern ULONG fetched_length;
extern HFILE pipe_read;
extern HFILE pipe_write;

extern const char usage_format[];

[[noreturn]] void show_usage();
void default_action();
void choose_action(std::int32_t code);

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void release_resources(ULONG reason);

void reserve_input_buffer();
void commit_range(PVOID address, ULONG size);
void capture_input();

void alloc_clip_memory(ULONG size);
void open_clipboard();
void put_clipboard_text();

void fetch_clipboard_text();

int action_append();
int action_clear();
int action_execute();
int action_prepend();
int action_read();
int action_write();
