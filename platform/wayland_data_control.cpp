// The Wayland clipboard through data-control, on the Wayland wire.
#include "wayland_data_control.hpp"

int plat_wayland_connect(const char*) { return -1; }
void plat_wayland_disconnect() {}
int plat_wayland_has_text() { return -1; }
int plat_wayland_owner_tag(char*, std::size_t) { return -1; }
int plat_wayland_read_text(char*, std::size_t, std::size_t*) { return -1; }
int plat_wayland_clear() { return -1; }
int plat_wayland_serve(const char*, std::size_t, const char*, int) { return -1; }
