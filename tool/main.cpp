// vorlix: command line, action choice and dispatch.
#include "vorlix.hpp"

#include <cstdio>
#include <cstdlib>

const char usage_format[] =
    "Usage: %s [-<action>] [-e]\n"
    "\n"
    "actions:\n"
    "  -c  clear clipboard\n"
    "  -r  copy clipboard to stdout\n"
    "  -w  copy stdin to clipboard\n"
    "  -a  append stdin to clipboard\n"
    "  -p  prepend stdin to clipboard\n"
    "  -x  execute content of clipboard via cmd.exe\n"
    "if no action is specified, then if only stdin is redirected, -w is supposed,\n"
    "else if only stdout is redirected, -r is supposed;\n"
    "if both are redirected, -we is supposed.\n"
    "\n"
    "  -e  echo stdin to stdout (with -w, -a, -p or -x)\n";

namespace {
// The module's name and description, kept in the binary where `strings` finds them.
[[gnu::used]] const char module_name[] = "VORLIX";
[[gnu::used]] const char module_description[] = "vorlix, access clipboard from the commandline";

// Indexed by action code.
int (*const handlers[])() = {nullptr,        action_append, action_clear, action_execute,
                             action_prepend, action_read,   action_write};
} // namespace

void show_usage()
{
    std::printf(usage_format, prog_name);
    std::exit(1);
}

void choose_action(std::int32_t code)
{
    if (action != action_none) show_usage();
    action = code;
}

void default_action()
{
    if (stdin_redirected && stdout_redirected) {
        action = action_code_write;
        echo_input = 1;
    } else if (stdin_redirected) {
        action = action_code_write;
    } else if (stdout_redirected) {
        action = action_code_read;
    }
}

int main(int argc, char* argv[])
{
    prog_name = argc > 0 && argv[0] ? argv[0] : "vorlix";
    stdin_redirected = crt::isatty(0) ? 0 : 1;
    stdout_redirected = crt::isatty(1) ? 0 : 1;

    bool asked_for_usage = false;
    for (int letter; !asked_for_usage && (letter = crt::getopt(argc, argv, "?acehprwx")) != -1;) {
        switch (letter) {
        case 'a': choose_action(action_code_append); break;
        case 'c': choose_action(action_code_clear); break;
        case 'p': choose_action(action_code_prepend); break;
        case 'r': choose_action(action_code_read); break;
        case 'w': choose_action(action_code_write); break;
        case 'x': choose_action(action_code_execute); break;
        case 'e': echo_input = 1; break;
        default: asked_for_usage = true; break; // '?', and 'h' which means the same
        }
    }
    if (action == action_none) default_action();
    if (action == action_none || asked_for_usage) show_usage();

    if (DosExitList(EXLST_ADD | (0x9F << 8), release_resources) != NO_ERROR) fail("error on DosExitList");
    hab = WinInitialize(0);
    // "WiniInitialize" is misspelt on purpose: scripts match the message as it has always read.
    if (hab == 0) fail("error on WiniInitialize");

    int result = handlers[action]();
    // A status outside 0 to 255, taken as unsigned (so also -1), ends the process with 255.
    return static_cast<unsigned>(result) > 255 ? 255 : result;
}
