// The argument string that carries the fetch object's address and the pipe's write handle
// from vorlix to tandrel: "%d;%d;%d;%d".
//   field 1: the address as a signed 32-bit number, whole
//   field 2: the address shifted right arithmetically by 16
//   field 3: the write handle as a signed 32-bit number, whole
//   field 4: the write handle shifted right arithmetically by 16
#pragma once

#include <cstdint>

// Room for the longest string, "-2147483648;-32768;-2147483648;-32768", and its NUL.
constexpr int argument_string_size = 38;

void encode_argument_string(std::uint32_t address, std::uint32_t write_handle, char* buffer);

// Scans text as sscanf's "%d;%d;%d;%d" does (white space before a number, a sign, each ";"
// straight after its number, anything after the fourth number ignored) and recombines
// (field 2 << 16) | field 1 and (field 4 << 16) | field 3 in 32 bits. Returns 1 on success,
// 0 when fewer than four numbers convert or a number lies outside the signed 32-bit range.
int decode_argument_string(const char* text, std::uint32_t* address, std::uint32_t* write_handle);
