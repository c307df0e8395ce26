// Error mapping, the test seam, descriptor hygiene and the state directory.
#include "platform_internal.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A row per errno, saying what it means to the callers for whom it means something else. An
// errno without a row is ERROR_GEN_FAILURE in every context: no caller's context gives an errno
// it did not expect one of its own meanings.
APIRET plat_error_from_errno(int err, plat_doing doing)
{
    using enum plat_doing;
    switch (err) {
    case 0: return NO_ERROR;
    // No object has that address.
    case ENOENT: return doing == opening_shared ? ERROR_INVALID_ADDRESS : ERROR_FILE_NOT_FOUND;
    // Something else stands where the state directory should be: refused, not missing.
    case ENOTDIR: return doing == opening_state_dir ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    // Another process holds the queue's name.
    case EACCES: return doing == taking_queue_name ? ERROR_QUE_DUPLICATE : ERROR_ACCESS_DENIED;
    case EAGAIN: return doing == taking_queue_name ? ERROR_QUE_DUPLICATE : ERROR_NOT_ENOUGH_MEMORY;
    case EPERM:
    case EROFS:
    case ELOOP:
    case ENOEXEC: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    // Memory-backed: a full store, or a file-size limit (ulimit -f), fails a commit as a lack
    // of memory would.
    case ENOSPC:
    case EFBIG: return doing == committing ? ERROR_NOT_ENOUGH_MEMORY : ERROR_DISK_FULL;
    case EDQUOT: return ERROR_DISK_FULL;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case EFAULT: return ERROR_INVALID_ADDRESS;
    case EIO: return ERROR_GEN_FAILURE;
    default: return ERROR_GEN_FAILURE;
    }
}

#ifdef VORLIX_TEST_SEAM
// VORLIX_FAULT holds "Call=code" (every call fails) or "Call@N=code" (the Nth call only),
// separated by commas. Read once; counts are kept per entry.
namespace {
struct fault_rule {
    char call[40];
    unsigned nth; // 0: every call
    unsigned seen;
    APIRET code;
};
fault_rule fault_rules[16];
int fault_rule_count = -1;

void load_fault_rules()
{
    fault_rule_count = 0;
    const char* spec = std::getenv("VORLIX_FAULT");
    while (spec && *spec && fault_rule_count < 16) {
        fault_rule& rule = fault_rules[fault_rule_count];
        std::memset(&rule, 0, sizeof rule);
        std::size_t n = std::strcspn(spec, "@=,");
        if (n == 0 || n >= sizeof rule.call) break;
        std::memcpy(rule.call, spec, n);
        spec += n;
        if (*spec == '@') rule.nth = static_cast<unsigned>(std::strtoul(spec + 1, const_cast<char**>(&spec), 10));
        if (*spec == '=') rule.code = static_cast<APIRET>(std::strtoul(spec + 1, const_cast<char**>(&spec), 10));
        ++fault_rule_count;
        spec += std::strcspn(spec, ",");
        if (*spec == ',') ++spec;
    }
}
} // namespace

void (*plat_test_step)(const char* step) = nullptr;

bool plat_fault(const char* call, APIRET* code)
{
    if (fault_rule_count < 0) load_fault_rules();
    for (int i = 0; i < fault_rule_count; ++i) {
        fault_rule& rule = fault_rules[i];
        if (std::strcmp(rule.call, call) != 0) continue;
        ++rule.seen;
        if (rule.nth == 0 || rule.nth == rule.seen) {
            *code = rule.code;
            return true;
        }
    }
    return false;
}
#endif


bool plat_parse_hex(const char* p, unsigned long long* value, const char** end)
{
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    char* stop;
    errno = 0;
    *value = std::strtoull(p, &stop, 16);
    if (errno != 0 || (*stop != ':' && *stop != '\0')) return false;
    *end = stop;
    return true;
}

int plat_move_above_stderr(int fd, bool cloexec)
{
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
    // A limit on descriptors below 4 makes the kernel call 3 itself invalid: there are simply
    // too many open.
    int saved = moved < 0 && errno == EINVAL ? EMFILE : errno;
    close(fd);
    errno = saved;
    return moved;
}

int plat_openat(int dirfd, const char* path, int flags, unsigned mode)
{
    int fd;
    do {
        fd = openat(dirfd, path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return plat_move_above_stderr(fd, true);
}

void plat_hex32(std::uint32_t value, char out[9])
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 7; i >= 0; --i) {
        out[i] = digits[value & 0xF];
        value >>= 4;
    }
    out[8] = '\0';
}

namespace {
plat_state state_dirs = {-1, -1, -1};
APIRET state_result = ERROR_GEN_FAILURE;
bool state_checked = false;

// A directory of ours: not a link, owned by this user, closed to group and others.
bool is_private_directory(int fd, uid_t user)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user && (st.st_mode & 077) == 0;
}

// Opens a directory, making it first only when it is missing: most runs find it there.
int open_or_make_directory(int dirfd, const char* name)
{
    int fd = plat_openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (mkdirat(dirfd, name, 0700) != 0 && errno != EEXIST) return -1;
    return plat_openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

int open_private_subdirectory(int root, const char* name, uid_t user)
{
    int fd = open_or_make_directory(root, name);
    if (fd >= 0 && !is_private_directory(fd, user)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// clipboard/ is checked here but not kept open: a clear moves it aside, so its items are always
// reached by path. A clear in another process may move it aside between any two looks, and two
// clears in a row may do so twice, which is no fault of the directory: a clipboard/ missing at
// the look is made, and one that is missing again after that is being made anew by the clear
// that moved it, as the store takes a missing clipboard/ for an empty one. 0, or an errno.
int check_clipboard(int root, uid_t user)
{
    struct stat st;
    plat_test_seam_step("clipboard: look");
    if (fstatat(root, "clipboard", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return errno;
        plat_test_seam_step("clipboard: make");
        if (mkdirat(root, "clipboard", 0700) == 0) return 0;
        if (errno != EEXIST) return errno;
        plat_test_seam_step("clipboard: look again");
        if (fstatat(root, "clipboard", &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return st.st_uid == user && (st.st_mode & 077) == 0 ? 0 : EACCES;
}

// Drops trailing slashes and "." components: "L/", "L//" and "L/./" all end in the entry L, but
// the kernel follows L for them even under O_NOFOLLOW, which would let a symbolic link pass.
void drop_trailing_dots(char* path)
{
    std::size_t n = std::strlen(path);
    for (;;) {
        while (n > 1 && path[n - 1] == '/') --n;
        if (n >= 2 && path[n - 1] == '.' && path[n - 2] == '/') {
            n = n == 2 ? 1 : n - 2; // "/." is the root itself
            continue;
        }
        break;
    }
    path[n] = '\0';
}

APIRET open_state_dir()
{
    char path[4096];
    const char* explicit_dir = std::getenv("VORLIX_RUNTIME_DIR");
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    int n;
    if (explicit_dir && *explicit_dir)
        n = snprintf(path, sizeof path, "%s", explicit_dir);
    else if (xdg && *xdg)
        n = snprintf(path, sizeof path, "%s/vorlix", xdg);
    else
        n = snprintf(path, sizeof path, "/dev/shm/vorlix-%u", static_cast<unsigned>(geteuid()));
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return ERROR_INVALID_NAME;
    drop_trailing_dots(path);

    // O_NOFOLLOW refuses a symbolic link in place of the directory, and the checks run on the
    // opened directory itself, so nothing can be swapped in between.
    uid_t user = geteuid();
    int root = open_or_make_directory(AT_FDCWD, path);
    if (root < 0) return plat_error_from_errno(errno, plat_doing::opening_state_dir);
    if (!is_private_directory(root, user)) {
        close(root);
        return ERROR_ACCESS_DENIED;
    }
    int clipboard_error = check_clipboard(root, user);
    if (clipboard_error != 0) {
        close(root);
        return plat_error_from_errno(clipboard_error, plat_doing::file_io);
    }
    int shm = open_private_subdirectory(root, "shm", user);
    int queues = shm < 0 ? -1 : open_private_subdirectory(root, "queues", user);
    if (queues < 0) {
        APIRET rc = plat_error_from_errno(errno, plat_doing::file_io);
        if (shm >= 0) close(shm);
        close(root);
        return rc;
    }
    state_dirs = {root, shm, queues};
    return NO_ERROR;
}
} // namespace

APIRET plat_state_dir(plat_state** state)
{
    if (!state_checked) {
        state_result = open_state_dir();
        state_checked = true;
    }
    *state = state_result == NO_ERROR ? &state_dirs : nullptr;
    return state_result;
}

plat_state* plat_state_opened() { return state_checked && state_result == NO_ERROR ? &state_dirs : nullptr; }

// The process set-up runs from a constructor in exit_list.cpp, which a program links only when
// something refers to it. Everything in the layer uses this file, so this reference links the
// set-up into every program that makes any platform call, as every call expects.
[[gnu::used]] static void (*const plat_process_set_up)() = plat_install_process_handling;
