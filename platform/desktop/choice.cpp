// Which clipboard the PM calls reach: a desktop, or the store with a mirror, decided once per
// process; and the desktop's side of the PM calls for the desktop chosen.
#include "desktop.hpp"

#include "platform_internal.hpp"
#include "terminal_mirrors.hpp"
#include "wayland_data_control.hpp"
#include "x11_selection.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Set after the first attempt whatever its outcome, so a failed choice sticks: it is not tried
// again under a later budget.
bool chosen = false;
bool choice_usable = false;
plat_desktop_kind desktop = plat_desktop_kind::none;
plat_mirror_kind mirror = plat_mirror_kind::none;
// Stays false when auto picked the mirror from TMUX or the SSH variables; becomes true only when
// VORLIX_CLIPBOARD names tmux or osc52 outright.
bool mirror_forced = false;
plat_selection_kind selection = plat_selection_kind::clipboard;
bool text_secret = false;
int clear_after_seconds = 0;

constexpr char served_variable[] = "VORLIX_SERVED_ITEM";

// The stored text item that the desktop's selection was last found to be served from by our
// own owner (served_known), in this process or, passed down, in the parent that started it.
bool served_known = false;
dev_t served_dev = 0;
ino_t served_ino = 0;
// A desktop taken on the parent's word is connected to only when it is first needed, and
// reached at most once; desktop_lost then fails every later call on it.
bool connect_when_needed = false;
bool desktop_lost = false;

// An empty variable counts as unset, so DISPLAY="" makes auto skip X11 just as a missing DISPLAY
// does.
bool set(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

bool connect_wayland(const plat_budget& budget)
{
    if (!set("WAYLAND_DISPLAY")) return false;
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return plat_wayland_adopt(display) == 0 || plat_wayland_connect(display, budget) == 0;
}

bool connect_x11(const plat_budget& budget)
{
    return set("DISPLAY") && plat_x11_connect(std::getenv("DISPLAY"), budget) == 0;
}

bool mirror_ready(const plat_budget& budget)
{
    if (mirror == plat_mirror_kind::tmux) return plat_tmux_ready(budget);
    if (mirror == plat_mirror_kind::osc52) return plat_terminal_ready(budget);
    return true;
}

// VORLIX_CLEAR_AFTER: whole seconds from 1 to plat_clear_after_most, written as plain digits
// with no leading zero; unset or empty is 0, no clear.
bool choose_clear_after()
{
    const char* value = std::getenv("VORLIX_CLEAR_AFTER");
    clear_after_seconds = 0;
    if (value == nullptr || *value == '\0') return true;
    // The first digit must be 1 to 9, which turns away "0", "05", "+5" and a leading space before
    // any number is built.
    if (*value < '1' || *value > '9') return false;
    int seconds = 0;
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        seconds = seconds * 10 + (*p - '0');
        // Tested after each digit, so seconds cannot overflow however long the string is: the
        // largest value ever computed is 86400 * 10 + 9 = 864009. "86400" passes, "86401" fails on
        // its last digit.
        if (seconds > plat_clear_after_most) return false;
    }
    clear_after_seconds = seconds;
    return true;
}

// VORLIX_SELECTION and VORLIX_SENSITIVE, read before any desktop is reached, since a desktop
// that lacks the selection asked for is not one that can be used.
bool choose_selection()
{
    const char* value = std::getenv("VORLIX_SELECTION");
    if (value == nullptr || *value == '\0' || std::strcmp(value, "clipboard") == 0)
        selection = plat_selection_kind::clipboard;
    else if (std::strcmp(value, "primary") == 0)
        selection = plat_selection_kind::primary;
    else
        return false;
    value = std::getenv("VORLIX_SENSITIVE");
    if (value == nullptr || *value == '\0' || std::strcmp(value, "0") == 0)
        text_secret = false;
    else if (std::strcmp(value, "1") == 0)
        text_secret = true;
    else
        return false;
    return choose_clear_after();
}

// The parent's word (plat_served_item_entry), taken only from the process that started us, for
// the selection and a desktop that our own choice allows: then the desktop is the one the
// parent reached, connected to only if the item is not the one named.
bool take_parents_word(const char* clipboard)
{
    const char* value = std::getenv(served_variable);
    if (value == nullptr) return false;
    unsigned long long pid, dev, ino;
    const char* p;
    if (!plat_parse_hex(value, &pid, &p) || *p != ':' || pid != static_cast<unsigned long long>(getppid())) return false;
    plat_desktop_kind kind;
    if (p[1] == 'x')
        kind = plat_desktop_kind::x11;
    else if (p[1] == 'w')
        kind = plat_desktop_kind::wayland;
    else
        return false;
    bool auto_choice = clipboard == nullptr || *clipboard == '\0' || std::strcmp(clipboard, "auto") == 0;
    if (!auto_choice && std::strcmp(clipboard, kind == plat_desktop_kind::x11 ? "x11" : "wayland") != 0) return false;
    if (p[2] != ':' || p[3] != plat_selection_letter() || p[4] != ':') return false;
    if (!plat_parse_hex(p + 5, &dev, &p) || *p != ':' || !plat_parse_hex(p + 1, &ino, &p) || *p != '\0') return false;
    desktop = kind;
    served_known = true;
    served_dev = static_cast<dev_t>(dev);
    served_ino = static_cast<ino_t>(ino);
    connect_when_needed = true;
    return true;
}

// The desktop chosen, connected to now if that was left for when it is needed.
bool reach_desktop(const plat_budget& budget)
{
    if (connect_when_needed) {
        connect_when_needed = false;
        desktop_lost = !(desktop == plat_desktop_kind::x11 ? connect_x11(budget) : connect_wayland(budget));
    }
    return !desktop_lost;
}

bool choose(const plat_budget& budget)
{
    plat_wayland_claim_inherited();
    if (!choose_selection()) return false;
    const char* value = std::getenv("VORLIX_CLIPBOARD");
    if (take_parents_word(value)) return true;
    if (value == nullptr || *value == '\0' || std::strcmp(value, "auto") == 0) {
        if (connect_wayland(budget))
            desktop = plat_desktop_kind::wayland;
        else if (connect_x11(budget))
            desktop = plat_desktop_kind::x11;
        else if (set("TMUX"))
            mirror = plat_mirror_kind::tmux;
        else if (set("SSH_TTY") || set("SSH_CONNECTION"))
            mirror = plat_mirror_kind::osc52;
        return true;
    }
    if (std::strcmp(value, "store") == 0) return true;
    if (std::strcmp(value, "wayland") == 0) {
        desktop = plat_desktop_kind::wayland;
        return connect_wayland(budget);
    }
    if (std::strcmp(value, "x11") == 0) {
        desktop = plat_desktop_kind::x11;
        return connect_x11(budget);
    }
    if (std::strcmp(value, "tmux") == 0)
        mirror = plat_mirror_kind::tmux;
    else if (std::strcmp(value, "osc52") == 0)
        mirror = plat_mirror_kind::osc52;
    else
        return false;
    mirror_forced = true;
    return mirror_ready(budget);
}
} // namespace

bool plat_choose_clipboard(const plat_budget& budget)
{
    if (!chosen) {
        choice_usable = choose(budget);
        chosen = true;
        // Done after choose, because the selection letter depends on VORLIX_SELECTION having been
        // read: 'p' for primary, else 'c'. The terminal is left alone here for any other choice.
        if (choice_usable && mirror == plat_mirror_kind::osc52) {
            plat_osc52_use_selection(plat_selection_letter());
            plat_terminal_note_settings();
        }
    }
    return choice_usable;
}

plat_desktop_kind plat_desktop() { return desktop; }
plat_mirror_kind plat_mirror() { return mirror; }
bool plat_mirror_forced() { return mirror_forced; }
plat_selection_kind plat_selection() { return selection; }
bool plat_text_secret() { return text_secret; }
int plat_clear_after() { return clear_after_seconds; }
char plat_selection_letter() { return selection == plat_selection_kind::primary ? 'p' : 'c'; }

// A first plat_choose_clipboard made after this call would overwrite both values from the
// environment.
void plat_use_selection(plat_selection_kind kind, bool secret)
{
    selection = kind;
    text_secret = secret;
}

int plat_mirror_text(const char* text, std::size_t length, const plat_budget& budget)
{
    length = plat_text_length(text, length);
    // tmux passes a secret on to the outer terminal as it loads it; the buffer it would keep
    // afterwards goes at once.
    if (mirror == plat_mirror_kind::tmux && text_secret)
        return plat_tmux_load(text, length, budget) == 0 ? plat_tmux_clear(budget) : -1;
    if (mirror == plat_mirror_kind::tmux) return plat_tmux_load(text, length, budget);
    if (mirror == plat_mirror_kind::osc52) return plat_osc52_send(text, length, budget);
    return 0;
}

int plat_mirror_clear(const plat_budget& budget)
{
    if (mirror == plat_mirror_kind::tmux) return plat_tmux_clear(budget);
    if (mirror == plat_mirror_kind::osc52) return plat_osc52_clear(budget);
    return 0;
}

int plat_mirror_read_text(char* buffer, std::size_t capacity, std::size_t* length, const plat_budget& budget)
{
    if (mirror == plat_mirror_kind::tmux) return plat_tmux_read(buffer, capacity, length, budget);
    if (mirror != plat_mirror_kind::osc52) return 0;
    // The wait for a first answer is stretched to the quiet time but never past the end of the
    // call. With answer at 1000 and end at 60000, a quiet time ending at 5000 gives {5000, 60000},
    // and one ending at 70000 is cut to 60000. A quiet time that ends before answer changes
    // nothing, and a negative answer stays no deadline.
    plat_deadline quiet = plat_deadline_after(plat_osc52_quiet_ms);
    if (budget.end >= 0 && quiet > budget.end) quiet = budget.end;
    plat_budget question = {budget.answer >= 0 && quiet > budget.answer ? quiet : budget.answer, budget.end};
    return plat_osc52_read(buffer, capacity, length, question);
}

int plat_desktop_has_text(const plat_budget& budget)
{
    if (!reach_desktop(budget)) return -1;
    if (desktop == plat_desktop_kind::wayland) return plat_wayland_has_text(budget);
    if (desktop == plat_desktop_kind::x11) return plat_x11_has_text(budget);
    return -1;
}

int plat_desktop_owner_tag(char* out, std::size_t capacity, const plat_budget& budget)
{
    if (!reach_desktop(budget)) return -1;
    if (desktop == plat_desktop_kind::wayland) return plat_wayland_owner_tag(out, capacity, budget);
    if (desktop == plat_desktop_kind::x11) return plat_x11_owner_tag(out, capacity, budget);
    return -1;
}

int plat_desktop_read_text(char* buffer, std::size_t capacity, std::size_t* length, const plat_budget& budget)
{
    if (!reach_desktop(budget)) return -1;
    if (desktop == plat_desktop_kind::wayland) return plat_wayland_read_text(buffer, capacity, length, budget);
    if (desktop == plat_desktop_kind::x11) return plat_x11_read_text(buffer, capacity, length, budget);
    return -1;
}

int plat_desktop_clear(const plat_budget& budget)
{
    if (!reach_desktop(budget)) return -1;
    if (desktop == plat_desktop_kind::wayland) return plat_wayland_clear(budget);
    if (desktop == plat_desktop_kind::x11) return plat_x11_clear(budget);
    return -1;
}

bool plat_desktop_handover_entry(char* out, std::size_t capacity, int* fd)
{
    if (desktop != plat_desktop_kind::wayland || connect_when_needed || desktop_lost) return false;
    return plat_wayland_handover_entry(out, capacity, fd);
}

const char* plat_desktop_handover_name() { return plat_wayland_handover_name(); }

void plat_desktop_handed_over()
{
    plat_wayland_disconnect();
    connect_when_needed = true;
}

bool plat_served_item_known(const struct stat& st)
{
    return served_known && st.st_dev == served_dev && st.st_ino == served_ino;
}

void plat_note_served_item(const struct stat& st)
{
    served_known = true;
    served_dev = st.st_dev;
    served_ino = st.st_ino;
}

bool plat_served_item_entry(char* out, std::size_t capacity)
{
    if (!served_known || desktop == plat_desktop_kind::none) return false;
    int n = snprintf(out, capacity, "%s=%llx:%c:%c:%llx:%llx", served_variable,
                     static_cast<unsigned long long>(getpid()), desktop == plat_desktop_kind::x11 ? 'x' : 'w',
                     plat_selection_letter(), static_cast<unsigned long long>(served_dev),
                     static_cast<unsigned long long>(served_ino));
    return n > 0 && static_cast<std::size_t>(n) < capacity;
}

const char* plat_served_item_name() { return served_variable; }

// Device 26 and inode 4096 give "1a:1000". Two 64-bit numbers take at most 16 digits each, so with
// the colon and the NUL 34 bytes are enough. If fstat fails the tag is empty, which is no valid
// tag in an owner's role.
void plat_item_tag(int fd, char out[plat_item_tag_size])
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        out[0] = '\0';
        return;
    }
    snprintf(out, plat_item_tag_size, "%llx:%llx", static_cast<unsigned long long>(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
}

