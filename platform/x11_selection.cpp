// The X11 CLIPBOARD selection on the X11 wire.
#include "x11_selection.hpp"

int plat_x11_connect(const char*) { return -1; }
void plat_x11_disconnect() {}
int plat_x11_has_text() { return -1; }
int plat_x11_owner_tag(char*, std::size_t) { return -1; }
int plat_x11_read_text(char*, std::size_t, std::size_t*) { return -1; }
int plat_x11_clear() { return -1; }
int plat_x11_serve(const char*, std::size_t, const char*, int) { return -1; }
