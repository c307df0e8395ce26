// Which clipboard the PM calls reach, and our owner of a desktop selection. VORLIX_CLIPBOARD
// picks it once per process (unset or empty: auto):
//   auto     Wayland with data-control, else X11, else the store alone with a mirror of every
//            new text to tmux (TMUX set) or to the terminal (SSH_TTY or SSH_CONNECTION set)
//   store    the store alone, nothing outside the state directory touched
//   wayland, x11   that desktop, or every run that needs the clipboard fails
//   tmux, osc52    the store and that mirror, which must work
// A read with a mirror asks the terminal's clipboard first, and takes the store's text when the
// terminal gives none.
// The store stays the record of every format; where a desktop is in use its selection is the
// truth for CF_TEXT.
//
// VORLIX_SELECTION picks the selection every call uses (unset or empty: clipboard):
//   clipboard  CLIPBOARD on X11, the selection on Wayland, c over OSC 52
//   primary    PRIMARY on X11, the primary selection on Wayland (a compositor without one is
//              not reached), p over OSC 52; the store keeps it apart from the clipboard's items
// tmux has one list of buffers, which both selections share.
// VORLIX_SENSITIVE marks each new text as a secret (unset, empty or 0: no; 1: yes): the
// selection also offers x-kde-passwordManagerHint holding "secret", which clipboard managers
// take as "keep out of the history", and no clipboard manager is asked to keep a copy.
// VORLIX_CLEAR_AFTER=SECONDS (1 to 86400; unset or empty: never) has each new text cleared
// that many seconds later if it is still the current one: by our owner where there is a
// desktop, else by a clearer, a detached process of the same kind that waits, then removes the
// stored text and the tmux buffer if the store still holds the item it was started for.
// Any other value of these variables makes plat_choose_clipboard fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "deadline.hpp"

enum class plat_desktop_kind : std::uint8_t { none, x11, wayland };
enum class plat_mirror_kind : std::uint8_t { none, tmux, osc52 };
enum class plat_selection_kind : std::uint8_t { clipboard, primary };

// Decides the clipboard and connects to the desktop it names; later calls return the first
// answer. False when VORLIX_CLIPBOARD holds an unknown value or the clipboard it forces cannot
// be reached.
bool plat_choose_clipboard(const plat_budget& budget);
plat_desktop_kind plat_desktop();
plat_mirror_kind plat_mirror();
bool plat_mirror_forced(); // a failing mirror fails the call
// The selection and the secret mark of this process: as VORLIX_SELECTION and VORLIX_SENSITIVE
// chose them, or as an owner's role set them (clipboard and no mark until either has).
plat_selection_kind plat_selection();
bool plat_text_secret();
// The seconds after which a new text is cleared, 0 for never.
constexpr int plat_clear_after_most = 86400;
int plat_clear_after();
// The selection's letter in an OSC 52 sequence: 'c' or 'p'.
char plat_selection_letter();
// Sets both for this process: for an owner, from its role.
void plat_use_selection(plat_selection_kind selection, bool secret);

// The mirror's side of the PM calls, for the mirror in use (none: nothing to do, 0). A new text
// is sent as a read prints it, its bytes up to the first NUL. 0 when the mirror has it (or has
// it cleared), -1 when the mirror failed.
int plat_mirror_text(const char* text, std::size_t length, const plat_budget& budget);
int plat_mirror_clear(const plat_budget& budget);
// A read's question to the mirror in use: the terminal's clipboard through OSC 52 (a terminal
// that stays silent is given plat_osc52_quiet_ms to answer, to let it ask its user) or through
// tmux. 1 with the text in buffer (*length bytes, none of them NUL), 0 when the mirror has none
// to give (the read then takes the store's), -1 when its answer is no whole text of at most
// capacity bytes.
int plat_mirror_read_text(char* buffer, std::size_t capacity, std::size_t* length, const plat_budget& budget);

// The desktop's side of the PM calls, for the desktop in use, each within the budget of the PM
// call that makes it; the values of the backends'
// calls (x11_selection.hpp, wayland_data_control.hpp).
int plat_desktop_has_text(const plat_budget& budget);
int plat_desktop_owner_tag(char* out, std::size_t capacity, const plat_budget& budget);
int plat_desktop_read_text(char* buffer, std::size_t capacity, std::size_t* length, const plat_budget& budget);
int plat_desktop_clear(const plat_budget& budget);

// The stored text item that our own owner was found serving as the desktop's selection, asked
// once per item and process: a server asks whether there is a text, then for the text, within
// a millisecond, and the answer it got first is as current as a read can be. A program we start
// to read the clipboard (DosStartSession) inherits that answer in VORLIX_SERVED_ITEM, as
// plat_served_item_entry writes it: our pid, the desktop, the selection and the item's device
// and inode, in hex. It takes the answer only from its parent, and the desktop then is
// connected to only if the item it finds stored is another one; the text it reads is still one
// the clipboard held while the parent ran.
bool plat_served_item_known(const struct stat& st);
void plat_note_served_item(const struct stat& st);
bool plat_served_item_entry(char* out, std::size_t capacity);
const char* plat_served_item_name();

// The desktop connection that a program we start takes over (plat_wayland_handover_entry):
// the word for its environment and the descriptor it must inherit, false when there is none to
// give. Once the program has started, plat_desktop_handed_over lets our end go; a later call
// of ours on the desktop connects again.
bool plat_desktop_handover_entry(char* out, std::size_t capacity, int* fd);
const char* plat_desktop_handover_name();
void plat_desktop_handed_over();

// What names a stored item for as long as a process holds it open: device and inode.
constexpr std::size_t plat_item_tag_size = 48;
void plat_item_tag(int fd, char out[plat_item_tag_size]);

// What plat_desktop_offer tells the owner it starts, in VORLIX_CLIPBOARD_OWNER: which desktop,
// what to serve, and by when the desktop must have confirmed the ownership; or, from
// plat_clearer_start, that the process is a clearer of the store (desktop none).
struct plat_owner_role {
    plat_desktop_kind desktop;      // x11 or wayland for an owner, none for a clearer
    std::size_t length;             // bytes of the item file served, below 2 GiB
    plat_deadline confirm_by;       // CLOCK_MONOTONIC milliseconds, the same clock in both processes
    char tag[plat_item_tag_size];   // the item file's device and inode, as plat_item_tag makes it
    plat_selection_kind selection;  // the selection taken
    bool secret;                    // the text is offered with the secret mark
    plat_deadline clear_at;         // when the text is cleared if still current, the same clock; 0: never
    plat_mirror_kind mirror;        // a clearer's mirror to clear too: none or tmux
};
// The largest encoded role, its NUL included.
constexpr std::size_t plat_owner_role_size = 24 + 3 * 21 + plat_item_tag_size + 18;
// "<kind>:<length>:<confirm_by>:<tag>:<selection>:<mark>:<clear_at>", the kind "x11" or
// "wayland" for an owner, "store" or "tmux" for a clearer (which always has a clear_at), the
// selection "clipboard" or "primary" and the mark "plain" or "secret", NUL-terminated in out:
// false when the role cannot be encoded (a field out of range, a clearer with no clear time).
bool plat_encode_owner_role(const plat_owner_role& role, char out[plat_owner_role_size]);
// The inverse, reading no byte past the value's NUL: false unless every field is present and in
// range, the numbers plain decimal digits, the tag two hexadecimal numbers joined by ':', the
// selection and the mark one of their names, and nothing follows.
bool plat_decode_owner_role(const char* value, plat_owner_role* role);

// Starts our owner of the desktop's selection, serving the text in the item file fd, which
// holds the size bytes at text (what is served is their bytes up to the first NUL), and waits
// until the desktop has confirmed the ownership, by the budget's answer deadline: the owner
// connects and takes the selection by that same deadline. The owner shares nothing with the
// caller but that file, and holds no mapping of it. 0 with its process id, or -1 when it could
// not be started or the desktop did not confirm in time (nothing of it is then left running).
// replaced, when not -1, is the item file the new text replaces: the owner holds it until the
// offer is final or the caller has ended, and then lets it go, so that the caller's replacing
// of it never frees its pages while the caller waits.
int plat_desktop_offer(int fd, int replaced, const char* text, std::size_t size, pid_t* owner,
                       const plat_budget& budget);
// Takes an offer back: the owner ends, and with it its claim on the selection.
void plat_desktop_withdraw(pid_t owner);
// Makes an offer final, once the store holds the text too. Until then the end of the process,
// by whatever signal, takes it back.
void plat_desktop_keep(pid_t owner);
void plat_release_process_desktop();

// Starts a clearer for the new text in the item file fd, for a run with no desktop and a clear
// time: it waits until clear_at, then removes the stored text (and the tmux buffer, with tmux as
// the mirror) if the store still holds that same item, and ends. Like an owner it shares
// nothing with the caller but that file, is pending until plat_desktop_keep and taken back by
// plat_desktop_withdraw, and holds the replaced item as an owner does. 0 with its process id once
// it has taken its role, -1 otherwise.
int plat_clearer_start(int fd, int replaced, plat_deadline clear_at, pid_t* clearer, const plat_budget& budget);

// Removes the selection's stored text if it is still the item tagged tag, under the clipboard
// lock as a clear takes it: 1 when it was removed, 0 when another item (or none) is there, -1
// on failure.
int plat_store_clear_text_if(const char* tag);
