// Anchor blocks, message queues and the clipboard store.
//
// The clipboard is clipboard/<format> in the state directory, one file per item holding exactly
// its bytes. An item is replaced by renaming a complete file over it, so a reader sees the old
// item or the new one and a process killed at any moment leaves no torn item. A clear renames
// the whole of clipboard/ aside in one step and removes it only once the desktop is clear too
// (putting it back when the desktop cannot be cleared), so it too happens whole or not at all.
// Items are always reached by their path from the state directory, never through a handle of
// clipboard/ kept open, which a clear elsewhere would have moved aside. Opening the clipboard
// takes clipboard.lock; the kernel drops the lock with its holder.
//
// A process that uses the PRIMARY selection keeps its items in primary/ instead, with its own
// primary.old for a clear, under the same lock: a copy to PRIMARY never replaces the text that
// a later CLIPBOARD read takes from the store, nor does a clear of one touch the other's items.
#include "pm_clipboard.hpp"

#include "desktop.hpp"
#include "terminal_mirrors.hpp"
#include "platform_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr HAB our_hab = 0x100;
constexpr HMQ our_hmq = 0x200;
// Items above this size are read in with their pages mapped at once (a few slices side by side
// for a large one) rather than one fault at a time.
constexpr std::size_t populate_threshold = 1024 * 1024;
// The fetch object's size: no reader can take more of a text than this.
constexpr std::size_t fetch_capacity = 0x4000000;
// The folder of the items of the selection in use; where a clear puts it until it is removed
// (a clear killed meanwhile leaves that for the next change of the store to remove).
const char* store_folder() { return plat_selection() == plat_selection_kind::primary ? "primary" : "clipboard"; }
const char* cleared_items() { return plat_selection() == plat_selection_kind::primary ? "primary.old" : "clipboard.old"; }
// How deep a removal goes into folders that someone put among the items.
constexpr int max_tree_depth = 8;

bool hab_live = false;
bool hmq_live = false;
int clipboard_lock = -1; // >= 0 while this process has the clipboard open

struct item_view {
    void* address;
    std::size_t length;
    std::size_t written; // the private pages a desktop's text filled; 0 for a stored item's view
};
constexpr int max_views = 8;
item_view views[max_views];
int view_count = 0;

bool valid(HAB hab) { return hab_live && hab == our_hab; }
bool open_here(HAB hab) { return valid(hab) && clipboard_lock >= 0; }

// The item's path from the state directory: clipboard/<format>.
void item_path(ULONG fmt, char out[32]) { snprintf(out, 32, "%s/%u", store_folder(), static_cast<unsigned>(fmt)); }

// Removes name in parent, a file or a directory with whatever it holds, up to depth levels
// down. True when nothing is left of it.
bool remove_tree(int parent, const char* name, int depth)
{
    if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR || depth == 0) return false;
    int fd = plat_openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return false;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' && (entry->d_name[1] == '\0' || (entry->d_name[1] == '.' && entry->d_name[2] == '\0')))
            continue;
        remove_tree(fd, entry->d_name, depth - 1);
    }
    closedir(dir);
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// clipboard.lock, made where it is missing. Neither a terminal nor a fifo planted in its place
// may hang the open or become our controlling terminal. Its modification time marks the last
// large run (plat_mark_large_run), so a new one is dated long ago: a first run in a new state
// directory is not taken for one that follows a large run.
int open_clipboard_lock(const plat_state* state)
{
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    int fd = plat_openat(state->root, "clipboard.lock", flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = plat_openat(state->root, "clipboard.lock", flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        const timespec long_ago[2] = {{0, UTIME_OMIT}, {0, 0}};
        futimens(fd, long_ago);
        return fd;
    }
    return errno == EEXIST ? plat_openat(state->root, "clipboard.lock", flags) : -1;
}

// The stored item of format fmt, opened to be handed to the owner of the text that replaces it,
// when it is large enough for its pages' free to count: it costs the run that lets it go last
// about 7 ms for 64 MiB, and the replacing rename would be that run. -1 otherwise.
int open_large_item(const plat_state* state, ULONG fmt)
{
    char item[32];
    item_path(fmt, item);
    // Looked at first, so that a small item (most copies) costs one call; nothing can replace it
    // meanwhile, as the caller has the clipboard open.
    struct stat st;
    if (fstatat(state->root, item, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_blocks < plat_large_free_blocks)
        return -1;
    return openat(state->root, item, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

bool fault(const char* call)
{
    APIRET code;
    return plat_fault(call, &code);
}

// Zero pages for a view, at an address that fits 32 bits and is a multiple of align: a view
// on a huge-page boundary takes the item's huge pages whole, one entry for each 2 MiB.
void* reserve_view(std::size_t length, std::size_t align)
{
    return plat_reserve_aligned(length, align, 0, PROT_READ, MAP_32BIT);
}

// True when the desktop's selection is served by our own owner from the stored text item
// (st is that item): then the store holds exactly what a transfer would bring.
bool served_from_store(const struct stat& st, const plat_budget& budget)
{
    if (plat_served_item_known(st)) return true;
    char served[plat_item_tag_size], stored[plat_item_tag_size];
    if (plat_desktop_owner_tag(served, sizeof served, budget) != 1) return false;
    snprintf(stored, sizeof stored, "%llx:%llx", static_cast<unsigned long long>(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    if (std::strcmp(served, stored) != 0) return false;
    plat_note_served_item(st);
    return true;
}

// A text from outside the store (the desktop's, or the terminal's through a mirror), read by
// read into zero pages that leave room for the NUL after it: its address, or 0 with *outcome
// the reader's value (0: it had no text, -1: it failed). A desktop's text of more than a fetch
// can take stops the read at one byte more than it can, so that the fetch refuses it as it
// refuses such a stored item; a mirror refuses such a text itself.
using outside_reader = int (*)(char* buffer, std::size_t capacity, std::size_t* length, const plat_budget& budget);
ULONG query_outside_text(outside_reader read, const plat_budget& budget, int* outcome)
{
    constexpr std::size_t capacity = fetch_capacity;
    std::size_t length = capacity + plat_page_size;
    *outcome = -1;
    if (view_count == max_views) return 0;
    void* view = plat_reserve_aligned(length, plat_huge_page_size, 0, PROT_READ | PROT_WRITE, MAP_NORESERVE | MAP_32BIT);
    if (view == nullptr) return 0;
    // A large text arrives faster into huge pages, a fault for every 2 MiB instead of every 4 KiB,
    // where they pay; the first 2 MiB stay small pages, so that a short text costs one small page.
    if (plat_huge_pages_pay())
        madvise(static_cast<char*>(view) + plat_huge_page_size, length - plat_huge_page_size, MADV_HUGEPAGE);
    std::size_t received = 0;
    plat_fill_ahead_begin(static_cast<char*>(view), capacity);
    plat_give_ahead_begin(static_cast<const char*>(view), capacity);
    int rc = read(static_cast<char*>(view), capacity, &received, budget);
    plat_fill_ahead_end();
    if (rc <= 0 || reinterpret_cast<std::uintptr_t>(view) > 0xFFFFFFFFu) {
        plat_give_ahead_stop();
        munmap(view, length);
        *outcome = rc <= 0 ? rc : -1;
        return 0;
    }
    static_cast<char*>(view)[received < capacity ? received : capacity] = '\0';
    plat_give_ahead_ended(received);
    if (received >= 2 * plat_huge_page_size) plat_mark_large_run();
    plat_signal_guard guard;
    views[view_count++] = {view, length, std::min(plat_round_up(received + 1, plat_page_size), length)};
    *outcome = 1;
    return static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(view));
}

int read_desktop(char* buffer, std::size_t capacity, std::size_t* length, const plat_budget& budget)
{
    return plat_desktop_read_text(buffer, capacity, length, budget) == 0 ? 1 : -1;
}

ULONG query_desktop_text(const plat_budget& budget)
{
    int outcome;
    return query_outside_text(read_desktop, budget, &outcome);
}

// The mirror's answer, asked once while the clipboard's views last: tandrel asks whether there
// is a text and then for it, and the terminal is asked one question for both.
bool mirror_asked = false;
int mirror_outcome = 0;
ULONG mirror_text = 0;

ULONG query_mirror_text(const plat_budget& budget, int* outcome)
{
    if (!mirror_asked) {
        mirror_text = query_outside_text(plat_mirror_read_text, budget, &mirror_outcome);
        mirror_asked = true;
    }
    *outcome = mirror_outcome;
    return mirror_text;
}

// True while a clear has the store's items set aside and has not yet dropped them.
volatile bool items_aside = false;

// Gives back the items a clear set aside, over the empty clipboard/ it made in their place (the
// clipboard is still open here, so nobody has put anything in it). Signal-safe.
void put_items_back()
{
    if (!items_aside) return;
    plat_state* state = plat_state_opened();
    if (state != nullptr) renameat(state->root, cleared_items(), state->root, store_folder());
    items_aside = false;
}

void close_clipboard()
{
    // Before the lock goes: nobody else may write into the clipboard/ the items go back over.
    put_items_back();
    // Stops the give-ahead helper too; a mapping of the offered object that no DosGetSharedMem
    // took over is not left in the way of one.
    plat_drop_offered_mapping();
    for (int i = 0; i < view_count; ++i) {
        // A large text's private pages go side by side: the process's end, which a fetch waits
        // for, would free them on one thread.
        if (views[i].written > 0) plat_free_in_slices(views[i].address, views[i].written);
        munmap(views[i].address, views[i].length);
    }
    view_count = 0;
    mirror_asked = false;
    if (clipboard_lock >= 0) close(clipboard_lock);
    clipboard_lock = -1;
}
} // namespace

HAB WinInitialize(ULONG flOptions)
{
    if (fault("WinInitialize") || flOptions != 0) return 0;
    plat_state* state;
    if (plat_state_dir(&state) != NO_ERROR) return 0;
    // A clipboard that was asked for by name and cannot be reached fails every run here.
    if (!plat_choose_clipboard(plat_budget_for_call())) return 0;
    hab_live = true;
    return our_hab;
}

BOOL WinTerminate(HAB hab)
{
    if (!valid(hab)) return FALSE;
    plat_signal_guard guard;
    close_clipboard();
    hab_live = false;
    hmq_live = false;
    return TRUE;
}

HMQ WinCreateMsgQueue(HAB hab, LONG cmsg)
{
    if (fault("WinCreateMsgQueue") || !valid(hab) || cmsg < 0 || hmq_live) return 0;
    hmq_live = true;
    return our_hmq;
}

BOOL WinDestroyMsgQueue(HMQ hmq)
{
    if (!hmq_live || hmq != our_hmq) return FALSE;
    hmq_live = false;
    return TRUE;
}

BOOL WinQueryClipbrdFmtInfo(HAB hab, ULONG fmt, PULONG prgfFmtInfo)
{
    if (fault("WinQueryClipbrdFmtInfo") || !valid(hab) || fmt == 0) return FALSE;
    plat_state* state;
    if (plat_state_dir(&state) != NO_ERROR) return FALSE;
    char item[32];
    item_path(fmt, item);
    struct stat st;
    bool stored = fstatat(state->root, item, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    // With a desktop, the text is whatever its selection holds, whoever copied it.
    if (fmt == CF_TEXT && plat_desktop() != plat_desktop_kind::none) {
        plat_budget budget = plat_budget_for_call();
        if (!(stored && served_from_store(st, budget)) && plat_desktop_has_text(budget) != 1) return FALSE;
    } else if (fmt == CF_TEXT && !stored && plat_mirror() != plat_mirror_kind::none) {
        // With nothing stored the terminal's clipboard decides; an answer that will fail the
        // read still counts, so that the read reports the failure.
        int outcome;
        query_mirror_text(plat_budget_for_call(), &outcome);
        if (outcome == 0) return FALSE;
    } else if (!stored) {
        return FALSE;
    }
    if (prgfFmtInfo) *prgfFmtInfo = CFI_POINTER;
    return TRUE;
}

BOOL WinOpenClipbrd(HAB hab)
{
    if (fault("WinOpenClipbrd") || !valid(hab)) return FALSE;
    if (clipboard_lock >= 0) return TRUE;
    plat_state* state;
    if (plat_state_dir(&state) != NO_ERROR) return FALSE;
    int fd = open_clipboard_lock(state);
    if (fd < 0) return FALSE;
    // Waits while another process has the clipboard open. A terminating signal still ends
    // the wait: its handler runs the exit list and never returns here.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return FALSE;
        }
    }
    plat_signal_guard guard;
    clipboard_lock = fd;
    return TRUE;
}

BOOL WinCloseClipbrd(HAB hab)
{
    if (fault("WinCloseClipbrd") || !open_here(hab)) return FALSE;
    plat_signal_guard guard;
    close_clipboard();
    return TRUE;
}

BOOL WinEmptyClipbrd(HAB hab)
{
    if (fault("WinEmptyClipbrd") || !open_here(hab)) return FALSE;
    plat_state* state;
    if (plat_state_dir(&state) != NO_ERROR) return FALSE;
    plat_budget budget = plat_budget_for_call();
    // A clear reclaims what killed runs left in shm/, as every allocation does: each run of the
    // tool that changes the store does one or the other, so the store never grows.
    plat_sweep_stale_names(state->shm);
    // The store's items are set aside first, every one in the one rename, and dropped only once
    // the desktop or the mirror is clear too: a failure of either part leaves both as they
    // were. A missing clipboard/ is one that a clear killed between the rename and the new
    // folder emptied already.
    {
        plat_signal_guard guard;
        if (!remove_tree(state->root, cleared_items(), max_tree_depth)) return FALSE;
        if (renameat(state->root, store_folder(), state->root, cleared_items()) == 0)
            items_aside = true;
        else if (errno != ENOENT)
            return FALSE;
        mkdirat(state->root, store_folder(), 0700);
    }
    // These waits stay outside any guard, so that a signal still ends the run; the exit list
    // then puts the items back.
    plat_test_seam_step("WinEmptyClipbrd: items aside");
    bool outside_cleared = true;
    if (plat_desktop() != plat_desktop_kind::none && (fault("plat_desktop_clear") || plat_desktop_clear(budget) != 0))
        outside_cleared = false;
    else if (plat_mirror() != plat_mirror_kind::none && plat_mirror_clear(budget) != 0 && plat_mirror_forced())
        outside_cleared = false;
    // A signal waits for the tidying, so that only SIGKILL leaves clipboard.old behind.
    plat_signal_guard guard;
    if (!outside_cleared) {
        put_items_back();
        return FALSE;
    }
    items_aside = false;
    remove_tree(state->root, cleared_items(), max_tree_depth);
    return TRUE;
}

BOOL WinSetClipbrdData(HAB hab, ULONG ulData, ULONG fmt, ULONG rgfFmtInfo)
{
    if (fault("WinSetClipbrdData") || !open_here(hab) || fmt == 0 || ulData == 0 ||
        (rgfFmtInfo & CFI_POINTER) == 0)
        return FALSE;
    plat_state* state;
    if (plat_state_dir(&state) != NO_ERROR) return FALSE;
    plat_object* object = plat_find_base(ulData);
    if (object == nullptr || object->kind != plat_object_kind::shared_object || !object->owns_names ||
        object->given || (object->flags & OBJ_GIVEABLE) == 0)
        return FALSE;
    // A new text goes to the desktop and the store, both or neither: the desktop first, since
    // an offer that the store then fails to take can be withdrawn, while a replaced item cannot
    // be put back. These waits stay outside any guard, so that a signal still ends the run.
    plat_budget budget = plat_budget_for_call();
    pid_t owner = 0;
    // Only an owner or a clearer can take the replaced item.
    bool handed_on = fmt == CF_TEXT && (plat_desktop() != plat_desktop_kind::none || plat_clear_after() > 0);
    int replaced = handed_on ? open_large_item(state, fmt) : -1;
    int started = 0;
    if (fmt == CF_TEXT && plat_desktop() != plat_desktop_kind::none)
        started = plat_desktop_offer(object->fd, replaced, reinterpret_cast<const char*>(object->base), object->size,
                                     &owner, budget);
    // Without a desktop a clearer takes the owner's place for the clear; a text that was to be
    // cleared and cannot be is not copied at all.
    else if (fmt == CF_TEXT && plat_clear_after() > 0)
        started = plat_clearer_start(object->fd, replaced, plat_now_ms() + plat_clear_after() * 1000LL, &owner, budget);
    if (replaced >= 0) close(replaced);
    if (started != 0) return FALSE;
    if (fmt == CF_TEXT && plat_mirror() != plat_mirror_kind::none &&
        plat_mirror_text(reinterpret_cast<const char*>(object->base), object->size, budget) != 0 &&
        plat_mirror_forced()) {
        if (owner != 0) plat_desktop_withdraw(owner);
        return FALSE;
    }
    plat_signal_guard guard;
    // What a clear killed after its rename moved aside goes now, so that the store does not
    // keep it.
    remove_tree(state->root, cleared_items(), max_tree_depth);
    char item[32], name[9];
    item_path(fmt, item);
    plat_shm_name(object->base, 0, name);
    // The object's file already holds exactly the item's bytes; renaming it in replaces the
    // old item in one step, with no copy. A clear killed after its rename left no clipboard/.
    int moved = renameat(state->shm, name, state->root, item);
    if (moved != 0 && errno == ENOENT && mkdirat(state->root, store_folder(), 0700) == 0)
        moved = renameat(state->shm, name, state->root, item);
    if (moved != 0) {
        if (owner != 0) plat_desktop_withdraw(owner);
        return FALSE;
    }
    if (owner != 0) plat_desktop_keep(owner);
    object->given = true;
    for (std::uint32_t slot = 1; slot < object->slots; ++slot) {
        plat_shm_name(object->base, slot, name);
        unlinkat(state->shm, name, 0);
    }
    return TRUE;
}

ULONG WinQueryClipbrdData(HAB hab, ULONG fmt)
{
    if (fault("WinQueryClipbrdData") || !open_here(hab) || fmt == 0 || view_count == max_views) return 0;
    plat_budget budget = plat_budget_for_call();
    plat_state* state;
    if (plat_state_dir(&state) != NO_ERROR) return 0;
    char item[32];
    item_path(fmt, item);
    // Where copies go to the terminal, its clipboard is asked first: the store's text is what
    // this machine copied last, the terminal's may be newer, from anywhere.
    if (fmt == CF_TEXT && plat_mirror() != plat_mirror_kind::none) {
        int outcome;
        ULONG text = query_mirror_text(budget, &outcome);
        if (outcome != 0) return text;
    }
    bool desktop_text = fmt == CF_TEXT && plat_desktop() != plat_desktop_kind::none;
    int fd = plat_openat(state->root, item, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return desktop_text ? query_desktop_text(budget) : 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        (fmt != CF_TEXT && static_cast<unsigned long long>(st.st_size) >= 0x80000000ull)) {
        close(fd);
        return desktop_text ? query_desktop_text(budget) : 0;
    }
    if (desktop_text && !served_from_store(st, budget)) {
        close(fd);
        return query_desktop_text(budget);
    }
    auto size = static_cast<std::size_t>(st.st_size);
    if (fmt == CF_TEXT) {
        // A text ends at its first NUL, and a hole in the file reads as NULs, so the view
        // shows the file only up to its first hole: a fault on a hole would make tmpfs
        // allocate it, and a read must never change an item. Nor does it show more than a
        // fetch can take; the zero page after the view ends the text there.
        if (size > fetch_capacity) size = fetch_capacity;
        off_t hole = lseek(fd, 0, SEEK_HOLE);
        if (hole >= 0 && static_cast<std::size_t>(hole) < size) size = static_cast<std::size_t>(hole);
    }
    // Zero pages one byte longer than what the view shows, with the file mapped over their
    // start: the byte after it reads as NUL whether or not the item ends with one, even when it
    // fills its last page exactly or is empty. The address must fit the 32-bit result.
    std::size_t length = plat_round_up(size + 1, plat_page_size);
    void* view = reserve_view(length, size >= populate_threshold ? plat_huge_page_size : plat_page_size);
    if (view == nullptr) {
        close(fd);
        return 0;
    }
    if (size > 0) {
        // Only a text's view is known to hold no hole, which populating would allocate.
        if (mmap(view, size, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
            munmap(view, length);
            close(fd);
            return 0;
        }
        plat_map_in_passing(view, size);
        if (fmt == CF_TEXT && size >= populate_threshold) plat_populate(view, size, MADV_POPULATE_READ);
    }
    close(fd);
    auto address = reinterpret_cast<std::uintptr_t>(view);
    if (address > 0xFFFFFFFFu) {
        munmap(view, length);
        return 0;
    }
    plat_signal_guard guard;
    views[view_count++] = {view, length, 0};
    return static_cast<ULONG>(address);
}

int plat_store_clear_text_if(const char* tag)
{
    plat_state* state;
    if (plat_state_dir(&state) != NO_ERROR) return -1;
    int lock = open_clipboard_lock(state);
    if (lock < 0) return -1;
    while (flock(lock, LOCK_EX) != 0)
        if (errno != EINTR) {
            close(lock);
            return -1;
        }
    // Under the lock no copy can put a new item in place between the look and the removal.
    char item[32];
    item_path(CF_TEXT, item);
    struct stat st;
    int rc = 0;
    if (fstatat(state->root, item, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        char stored[plat_item_tag_size];
        snprintf(stored, sizeof stored, "%llx:%llx", static_cast<unsigned long long>(st.st_dev),
                 static_cast<unsigned long long>(st.st_ino));
        if (std::strcmp(stored, tag) == 0) rc = unlinkat(state->root, item, 0) == 0 ? 1 : -1;
    }
    close(lock);
    return rc;
}

void plat_release_process_clipboard()
{
    // A run ended while it asked the terminal: the terminal gets its settings back.
    plat_release_process_terminal();
    // A run ended while its clear waited on the desktop: the clear did not happen.
    put_items_back();
    if (clipboard_lock >= 0) close(clipboard_lock);
    clipboard_lock = -1;
}
