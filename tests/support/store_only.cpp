// Linked into every test program: whatever desktop, tmux or terminal the developer's session
// has, the tests reach the store alone. A test of a desktop clipboard names the clipboard, and
// the display it started itself, for the processes it runs.
#include <cstdlib>

namespace {
[[maybe_unused]] const bool store_only = [] {
    setenv("VORLIX_CLIPBOARD", "store", 1);
    return true;
}();
} // namespace
