// Queues. A name is owned through an exclusive open-file-description lock on queues/<name>:
// the kernel drops it the moment its owner dies, SIGKILL included, so a name is never left
// taken. The only elements are the termination records of sessions started with the queue
// as their TermQ; they are made when the child is reaped.
#include "queues.hpp"

#include "memory.hpp"
#include "platform_internal.hpp"
#include "queues_internal.hpp"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr int max_queues = 8;
constexpr std::size_t max_name = 255;
struct queue {
    int fd;                       // holds the lock that owns the name; -1 for a free entry
    pid_t owner;                  // a forked copy of the table owns no name
    char file_name[max_name + 1]; // the name as stored in queues/, folded to upper case
};
queue queues[max_queues] = {{-1, 0, {}}, {-1, 0, {}}, {-1, 0, {}}, {-1, 0, {}},
                            {-1, 0, {}}, {-1, 0, {}}, {-1, 0, {}}, {-1, 0, {}}};

// OS/2 queue names are case-insensitive and start with \QUEUES\.
bool fold_queue_name(PCSZ name, char* out)
{
    std::size_t n = std::strlen(name);
    if (n <= 8 || n > max_name || strncasecmp(name, "\\QUEUES\\", 8) != 0) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = name[i];
        if (c == '/') return false;
        out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    out[n] = '\0';
    return true;
}

bool lock_name(int fd)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}
} // namespace

int plat_find_queue(PCSZ name)
{
    char folded[max_name + 1];
    if (name == nullptr || !fold_queue_name(name, folded)) return -1;
    for (int i = 0; i < max_queues; ++i)
        if (queues[i].fd >= 0 && std::strcmp(queues[i].file_name, folded) == 0) return i;
    return -1;
}

APIRET DosCreateQueue(PHQUEUE phq, ULONG priority, PCSZ pszName)
{
    APIRET code;
    if (plat_fault("DosCreateQueue", &code)) return code;
    if (phq == nullptr || pszName == nullptr || (priority & ~ULONG{7}) != 0 || (priority & 3) == 3)
        return ERROR_INVALID_PARAMETER;
    char folded[max_name + 1];
    if (!fold_queue_name(pszName, folded)) return ERROR_INVALID_NAME;
    plat_state* state;
    if (APIRET rc = plat_state_dir(&state); rc != NO_ERROR) return rc;

    plat_signal_guard guard;
    if (plat_find_queue(pszName) >= 0) return ERROR_QUE_DUPLICATE;
    int slot = 0;
    while (slot < max_queues && queues[slot].fd >= 0) ++slot;
    if (slot == max_queues) return ERROR_NOT_ENOUGH_MEMORY;
    // A name's owner removes its file when it ends; a creator that locked a file just
    // removed that way holds nothing, so it checks that the name still leads to its file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = plat_openat(state->queues, folded, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
        if (fd < 0) return plat_error_from_errno(errno, plat_doing::file_io);
        if (!lock_name(fd)) {
            int err = errno;
            close(fd);
            return plat_error_from_errno(err, plat_doing::taking_queue_name);
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && fstatat(state->queues, folded, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            queues[slot].fd = fd;
            queues[slot].owner = getpid();
            std::memcpy(queues[slot].file_name, folded, sizeof folded);
            *phq = static_cast<HQUEUE>(slot + 1);
            return NO_ERROR;
        }
        close(fd);
    }
    return ERROR_QUE_DUPLICATE;
}

APIRET DosReadQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData, PPVOID ppbuf,
                    ULONG ulElement, ULONG wait, PBYTE ppriority, HEV hsem)
{
    APIRET code;
    if (plat_fault("DosReadQueue", &code)) return code;
    if (pRequest == nullptr || pcbData == nullptr || ppbuf == nullptr || ppriority == nullptr ||
        (wait != DCWW_WAIT && wait != DCWW_NOWAIT) || hsem != 0 || ulElement != 0)
        return ERROR_INVALID_PARAMETER;
    int index = static_cast<int>(hq) - 1;
    if (index < 0 || index >= max_queues || queues[index].fd < 0) return ERROR_QUE_INVALID_HANDLE;

    plat_session_end end;
    if (!plat_take_session_end(index, wait == DCWW_WAIT, &end)) return ERROR_QUE_EMPTY;
    void* element;
    if (APIRET rc = plat_alloc_private(&element, sizeof(TERMINATION_RECORD), PAG_READ | PAG_WRITE | PAG_COMMIT);
        rc != NO_ERROR)
        return rc;
    auto* record = static_cast<TERMINATION_RECORD*>(element);
    record->session_id = static_cast<USHORT>(end.session_id);
    record->result_code = end.result_code;
    pRequest->pid = end.pid;
    pRequest->ulData = 0;
    *pcbData = sizeof(TERMINATION_RECORD);
    *ppriority = 0;
    *ppbuf = element;
    return NO_ERROR;
}

void plat_release_process_queues()
{
    plat_state* state = plat_state_opened();
    for (queue& q : queues) {
        if (q.fd < 0) continue;
        // Removed while still locked: a creator that opened the old file finds it unnamed.
        if (state && q.owner == getpid()) unlinkat(state->queues, q.file_name, 0);
        close(q.fd);
        q.fd = -1;
    }
}
