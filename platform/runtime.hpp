// The services of the C runtime that the programs rely on, with the behaviour they rely on.
#pragma once

namespace crt {

// The option parser. Arguments are never reordered, "-" is the only switch character, "--"
// ends the scan and is consumed, and a letter outside optstring gives a one-line diagnostic
// on standard error and '?'. Setting optind to 0 restarts the scan.
extern int optind;
int getopt(int argc, char* const argv[], const char* optstring);

// The diagnostic for an option letter outside the option string, ended by a newline.
// Returns the number of characters stored (at most size - 1).
int format_invalid_option(char* buffer, unsigned long size, unsigned char letter);

// 1 when the handle is a character device (the NUL device included); 0 for a file, a pipe or
// a handle that is not open.
int isatty(int handle);

// Runs command through the interpreter that COMSPEC names, with "/c" and the command, or with
// no argument for an empty command, and waits. The interpreter's exit status; 128 + N when
// signal N ended it; -1 when COMSPEC is unset or empty or the interpreter cannot start.
int system(const char* command);

} // namespace crt
