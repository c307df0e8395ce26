// Shared memory objects at the same address in every process.
//
// The argument string carries a 32-bit address, so objects live in an arena of 64 MiB slots
// below 4 GiB: first from 0xEC000000 down to 0x80000000, then, where that range is taken (as
// under AddressSanitizer, whose shadow sits there), from 0x7C000000 down to 0x10000000. A slot is
// claimed for the whole user by making its name shm/<address> appear, which happens atomically
// or not at all. Every process that maps an object holds a shared flock on its name's file; a
// name whose file no one holds was left by a killed process and is swept by the next allocation
// or the next clear.
//
// A giveable object becomes a clipboard item by a rename, so its name's file is its backing file,
// in the store. Any other object lives in memory (a memfd), charged to no file system, so that
// a fetch needs no room in the store beside the text it reads; its name's file then holds only
// a record of where the memory is: the owner's descriptor of it, which another process opens
// through /proc. Its memory grows as pages are committed, so a file-size limit (ulimit -f)
// fails only a commit that passes it.
#include "memory.hpp"

#include "platform_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace {
constexpr std::uintptr_t high_top = 0xEC000000, high_bottom = 0x80000000;
constexpr std::uintptr_t low_top = 0x7C000000, low_bottom = 0x10000000;
constexpr ULONG access_bits = PAG_READ | PAG_WRITE | PAG_EXECUTE;

// What the name of an object in memory holds.
struct memory_record {
    char magic[8];     // record_magic
    std::int32_t pid;  // the process that made the object
    std::int32_t fd;   // its descriptor of the memory
    std::uint64_t dev; // the memory's device and inode, so that a reused process id or
    std::uint64_t ino; //   descriptor is never taken for it
    std::uint64_t size; // the object's size in bytes
};
constexpr char record_magic[8] = {'v', 'o', 'r', 'l', 'i', 'x', 'm', '\0'};

// True when the name's file is a record (st is its status) rather than an object's bytes.
bool read_record(int name_fd, const struct stat& st, memory_record* record)
{
    return st.st_size == static_cast<off_t>(sizeof *record) &&
           pread(name_fd, record, sizeof *record, 0) == static_cast<ssize_t>(sizeof *record) &&
           std::memcmp(record->magic, record_magic, sizeof record_magic) == 0 && record->size > 0 &&
           record->size <= 0xFFFFFFFFu;
}

// The memory a record names, opened through its owner's descriptor; -1 when it is gone.
int open_recorded_memory(const memory_record& record)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(record.pid), static_cast<int>(record.fd));
    int fd = plat_openat(AT_FDCWD, path, O_RDWR);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != record.dev || st.st_ino != record.ino)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

bool is_slot_name(const char* name)
{
    int n = 0;
    for (; name[n]; ++n)
        if (!((name[n] >= '0' && name[n] <= '9') || (name[n] >= 'a' && name[n] <= 'f'))) return false;
    return n == 8;
}

} // namespace

// Removes the names that no live process holds. Sweepers take turns on the directory's lock,
// and a name is removed only while it still names the file found unheld, so a name that a
// new object has just taken is never touched.
void plat_sweep_stale_names(int shm)
{
    int dirfd = fcntl(shm, F_DUPFD_CLOEXEC, 3);
    if (dirfd < 0) return;
    DIR* dir = fdopendir(dirfd);
    if (dir == nullptr) {
        close(dirfd);
        return;
    }
    while (flock(shm, LOCK_EX) != 0 && errno == EINTR) {}
    // The copy shares shm's offset, which an earlier sweep of this process left at the end.
    rewinddir(dir);
    while (dirent* entry = readdir(dir)) {
        if (!is_slot_name(entry->d_name)) continue;
        int fd = plat_openat(shm, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat held, named;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
            fstatat(shm, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev)
            unlinkat(shm, entry->d_name, 0);
        close(fd);
    }
    flock(shm, LOCK_UN);
    closedir(dir);
}

namespace {

void drop_slot_names(int shm, std::uintptr_t base, std::uint32_t slots)
{
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        char name[9];
        plat_shm_name(base, slot, name);
        unlinkat(shm, name, 0);
    }
}

// Maps mapped bytes of fd read-write at base, where nothing else is mapped; nullptr otherwise.
void* map_exactly_at(std::uintptr_t base, std::size_t mapped, int fd)
{
    void* want = reinterpret_cast<void*>(base);
    void* got = mmap(want, mapped, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    if (got == MAP_FAILED) return nullptr;
    if (got != want) { // a kernel without MAP_FIXED_NOREPLACE treats it as a hint
        munmap(got, mapped);
        return nullptr;
    }
    return got;
}

// Maps the backing file at base and gives name_fd's file every slot name the object covers, or
// leaves nothing.
bool claim_slots(int shm, int backing_fd, int name_fd, std::uintptr_t base, std::size_t mapped, std::uint32_t slots)
{
    void* got = map_exactly_at(base, mapped, backing_fd);
    if (got == nullptr) return false;
    plat_map_in_passing(got, mapped);
    char source[32];
    snprintf(source, sizeof source, "/proc/self/fd/%d", name_fd);
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        char name[9];
        plat_shm_name(base, slot, name);
        if (linkat(AT_FDCWD, source, shm, name, AT_SYMLINK_FOLLOW) == 0) continue;
        drop_slot_names(shm, base, slot);
        munmap(got, mapped);
        return false;
    }
    return true;
}

std::uintptr_t claim_arena_slots(int shm, int backing_fd, int name_fd, std::size_t mapped, std::uint32_t slots)
{
    const std::uintptr_t ranges[2][2] = {{high_top, high_bottom}, {low_top, low_bottom}};
    std::uintptr_t span = std::uintptr_t{slots} * plat_slot_size;
    for (auto& range : ranges) {
        if (range[0] + plat_slot_size - range[1] < span) continue;
        for (std::uintptr_t base = range[0] + plat_slot_size - span;; base -= plat_slot_size) {
            if (claim_slots(shm, backing_fd, name_fd, base, mapped, slots)) return base;
            if (base < range[1] + plat_slot_size) break;
        }
    }
    return 0;
}
} // namespace

void plat_shm_name(std::uintptr_t base, std::uint32_t slot, char out[9])
{
    plat_hex32(static_cast<std::uint32_t>(base + std::uintptr_t{slot} * plat_slot_size), out);
}

// tmpfs gives a file its pages 4 KiB at a time, and giving, mapping and freeing each one costs
// more than copying it: a 60 MiB text took 15,000 of them, three quarters of a copy's time. A
// synchronous collapse turns each 2 MiB of a file that holds at least one page into one huge
// page, whatever the mount's huge page setting, so each whole 2 MiB of the range gets a first
// page and then the collapse, where huge pages pay (plat_huge_pages_pay: on a machine that has
// handed its free memory back to its host, fresh small pages are the cheaper ones). It is best
// effort; the fallocate gives whatever it left, in small pages, and is what reports a full file
// system. Only parts below the file's end collapse: a huge page must not reach past it.
//
// The process that commits is the one that fills the pages (vorlix its block, tandrel the
// fetch object), so they are mapped into it as they are given: one call in place of a fault for
// each small page, a tenth of a 1 MiB copy out or copy in, and for a large range a few slices at
// once, which takes a 64 MiB fetch object from 70 ms to 25 ms. After the fallocate this is best
// effort: a page it leaves is mapped at its first touch.
int plat_commit_backing(const plat_object* object, std::size_t from, std::size_t length)
{
    // What was given ahead stays given; the rest is given here, a few slices at once.
    plat_give_ahead_stop();
    std::size_t first = plat_round_up(from, plat_huge_page_size);
    std::size_t end = from + length < object->size ? from + length : object->size;
    // Memory grows to the end of what is committed (never shrinks: another process may have
    // committed further), and only there meets a file-size limit.
    if (object->in_memory && end > from && fallocate(object->fd, 0, static_cast<off_t>(end - 1), 1) != 0) return -1;
    std::size_t last = end / plat_huge_page_size * plat_huge_page_size;
    if (last > first) plat_mark_large_run();
    bool seeded = last > first && plat_huge_pages_pay();
    for (std::size_t at = first; seeded && at < last; at += plat_huge_page_size)
        seeded = fallocate(object->fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), plat_page_size) == 0;
    if (seeded) madvise(reinterpret_cast<void*>(object->base + first), last - first, MADV_COLLAPSE);
    // Small pages are given to the file as they are mapped in, a few slices at once; only where
    // that fails does the fallocate give them, or say why not (a full file system).
    void* start = reinterpret_cast<void*>(object->base + from);
    if (!seeded && end > from && plat_populate(start, end - from, MADV_POPULATE_WRITE)) return 0;
    if (fallocate(object->fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(length)) != 0) return -1;
    if (end > from) madvise(start, end - from, MADV_POPULATE_WRITE);
    return 0;
}

namespace {
// The fetch object that the parent offered (plat_offered_entry), by its address: 0 for none.
constexpr char offered_variable[] = "VORLIX_OFFERED_OBJECT";
std::uintptr_t offered_base;
} // namespace

bool plat_offered_entry(char* out, std::size_t capacity)
{
    const plat_object* offered = nullptr;
    for (int i = 0;; ++i) {
        const plat_object* o = plat_object_at(i);
        if (o == nullptr) break;
        if (o->kind != plat_object_kind::shared_object || !o->in_memory || !o->owns_names ||
            !(o->flags & OBJ_GETTABLE) || o->owner != getpid())
            continue;
        if (offered != nullptr) return false; // which one the program gets is not known
        offered = o;
    }
    if (offered == nullptr) return false;
    int n = snprintf(out, capacity, "%s=%llx:%llx", offered_variable, static_cast<unsigned long long>(getpid()),
                     static_cast<unsigned long long>(offered->base));
    return n > 0 && static_cast<std::size_t>(n) < capacity;
}

const char* plat_offered_name() { return offered_variable; }

bool plat_object_offered()
{
    static bool read = false;
    if (read) return offered_base != 0;
    read = true;
    const char* value = std::getenv(offered_variable);
    if (value == nullptr) return false;
    char* end;
    errno = 0;
    unsigned long long pid = std::strtoull(value, &end, 16);
    if (errno != 0 || *end != ':' || pid != static_cast<unsigned long long>(getppid())) return false;
    unsigned long long base = std::strtoull(end + 1, &end, 16);
    if (errno != 0 || *end != '\0' || base == 0 || base > 0xFFFFFFFFu || base % plat_slot_size != 0) return false;
    offered_base = static_cast<std::uintptr_t>(base);
    return true;
}

namespace {
// The offered object as the give-ahead helper mapped it at its address, until taken over.
struct {
    std::uintptr_t base;
    std::size_t mapped;
    dev_t dev;
    ino_t ino;
} offered_mapping;
} // namespace

char* plat_map_offered_memory(int fd, std::size_t size)
{
    struct stat st;
    if (offered_base == 0 || offered_mapping.base != 0 || size == 0 || fstat(fd, &st) != 0) return nullptr;
    std::size_t mapped = plat_round_up(size, plat_page_size);
    void* got = map_exactly_at(offered_base, mapped, fd);
    if (got == nullptr) return nullptr;
    offered_mapping = {offered_base, mapped, st.st_dev, st.st_ino};
    return static_cast<char*>(got);
}

void plat_drop_offered_mapping()
{
    plat_give_ahead_stop();
    if (offered_mapping.base == 0) return;
    munmap(reinterpret_cast<void*>(offered_mapping.base), offered_mapping.mapped);
    offered_mapping = {};
}

int plat_open_offered_memory(std::size_t* size)
{
    plat_state* state = plat_state_opened();
    if (offered_base == 0 || state == nullptr) return -1;
    char slot_name[9];
    plat_shm_name(offered_base, 0, slot_name);
    int name = plat_openat(state->shm, slot_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (name < 0) return -1;
    struct stat st;
    memory_record record;
    bool ours = fstat(name, &st) == 0 && S_ISREG(st.st_mode) && read_record(name, st, &record) &&
                record.pid == static_cast<std::int32_t>(getppid());
    close(name);
    int fd = ours ? open_recorded_memory(record) : -1;
    // Never past the memory's end: where a file-size limit keeps it short, it grows by commits.
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    if (fd >= 0) *size = std::min(static_cast<std::size_t>(st.st_size), static_cast<std::size_t>(record.size));
    return fd;
}

APIRET DosAllocSharedMem(PPVOID ppb, PCSZ pszName, ULONG cb, ULONG flag)
{
    APIRET code;
    if (plat_fault("DosAllocSharedMem", &code)) return code;
    if (ppb == nullptr || pszName != nullptr || cb == 0 || (flag & access_bits) == 0 ||
        (flag & ~(access_bits | PAG_GUARD | PAG_COMMIT | OBJ_GIVEABLE | OBJ_GETTABLE | OBJ_TILE)) != 0)
        return ERROR_INVALID_PARAMETER;
    plat_state* state;
    if (APIRET rc = plat_state_dir(&state); rc != NO_ERROR) return rc;

    // The sweep waits for other sweepers' lock: outside the guard, so that a signal still ends
    // the run while it waits.
    plat_sweep_stale_names(state->shm);
    plat_signal_guard guard;
    plat_object* object = plat_new_object();
    if (object == nullptr) return ERROR_NOT_ENOUGH_MEMORY;

    bool in_memory = (flag & OBJ_GIVEABLE) == 0;
    int backing = -1;
    // Which pages the memory will have is judged now, as a program we start to fill it judges it
    // before it marks its own large run: how it is freed at our end depends on it.
    if (in_memory) plat_huge_pages_pay();
    if (in_memory) {
        backing = plat_move_above_stderr(memfd_create("vorlix shared object", MFD_CLOEXEC), true);
        if (backing < 0) return plat_error_from_errno(errno, plat_doing::committing);
        // Sized whole where the file-size limit allows, so that a page never committed reads as
        // zeros; under a lower limit the memory grows with its commits instead.
        if (ftruncate(backing, cb) != 0 && errno != EFBIG) {
            APIRET rc = plat_error_from_errno(errno, plat_doing::committing);
            close(backing);
            return rc;
        }
    }
    int name = plat_openat(state->shm, ".", O_TMPFILE | O_RDWR, 0600);
    APIRET rc = name < 0 ? plat_error_from_errno(errno, plat_doing::file_io) : NO_ERROR;
    if (rc == NO_ERROR && flock(name, LOCK_SH) != 0) rc = plat_error_from_errno(errno, plat_doing::file_io);
    if (rc == NO_ERROR && in_memory) {
        struct stat st;
        memory_record record = {};
        std::memcpy(record.magic, record_magic, sizeof record_magic);
        record.pid = getpid();
        record.fd = backing;
        record.size = cb;
        if (fstat(backing, &st) != 0) {
            rc = plat_error_from_errno(errno, plat_doing::file_io);
        } else {
            record.dev = st.st_dev;
            record.ino = st.st_ino;
            if (pwrite(name, &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record))
                rc = plat_error_from_errno(errno, plat_doing::committing);
        }
    } else if (rc == NO_ERROR) {
        // The item a giveable object turns into holds exactly its bytes, so the file is cb long;
        // the pages behind it up to the page end read as zeros.
        if (ftruncate(name, cb) != 0) rc = plat_error_from_errno(errno, plat_doing::committing);
        backing = name;
    }
    if (rc != NO_ERROR) {
        if (name >= 0) close(name);
        if (in_memory) close(backing);
        return rc;
    }
    std::size_t mapped = plat_round_up(cb, plat_page_size);
    auto slots = static_cast<std::uint32_t>((std::size_t{cb} + plat_slot_size - 1) / plat_slot_size);
    std::uintptr_t base = claim_arena_slots(state->shm, backing, name, mapped, slots);
    if (base == 0) {
        close(name);
        if (in_memory) close(backing);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    object->base = base;
    object->size = cb;
    object->mapped = mapped;
    object->flags = flag;
    object->kind = plat_object_kind::shared_object;
    object->owns_names = true;
    object->in_memory = in_memory;
    object->fd = backing;
    object->name_fd = in_memory ? name : -1;
    object->slots = slots;
    // Committed once mapped, since huge pages are made through the mapping.
    if (flag & PAG_COMMIT) {
        if (plat_commit_backing(object, 0, mapped) != 0) {
            int err = errno;
            drop_slot_names(state->shm, base, slots);
            munmap(reinterpret_cast<void*>(base), mapped);
            close(name);
            if (in_memory) close(backing);
            plat_drop_object(object);
            return plat_error_from_errno(err, plat_doing::committing);
        }
    }
    *ppb = reinterpret_cast<void*>(base);
    return NO_ERROR;
}

APIRET DosGetSharedMem(PVOID pb, ULONG flag)
{
    APIRET code;
    if (plat_fault("DosGetSharedMem", &code)) return code;
    if ((flag & access_bits) == 0 || (flag & ~(access_bits | PAG_GUARD)) != 0) return ERROR_INVALID_PARAMETER;
    auto base = reinterpret_cast<std::uintptr_t>(pb);
    if (base == 0 || base > 0xFFFFFFFFu || base % plat_slot_size != 0) return ERROR_INVALID_ADDRESS;
    plat_state* state;
    if (APIRET rc = plat_state_dir(&state); rc != NO_ERROR) return rc;

    plat_signal_guard guard;
    if (plat_object* known = plat_find_object(base))
        return known->base == base && known->kind == plat_object_kind::shared_object ? NO_ERROR
                                                                                     : ERROR_INVALID_ADDRESS;
    plat_object* object = plat_new_object();
    if (object == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    char slot_name[9];
    plat_shm_name(base, 0, slot_name);
    int name = plat_openat(state->shm, slot_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    if (name < 0) return plat_error_from_errno(errno, plat_doing::opening_shared);
    struct stat st;
    if (flock(name, LOCK_SH | LOCK_NB) != 0 || fstat(name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        close(name);
        return ERROR_INVALID_ADDRESS;
    }
    // A name that holds a record leads to memory; any other holds the object's bytes itself.
    memory_record record;
    bool in_memory = read_record(name, st, &record);
    std::size_t size = in_memory ? static_cast<std::size_t>(record.size) : static_cast<std::size_t>(st.st_size);
    int backing = in_memory ? open_recorded_memory(record) : name;
    if (backing < 0) {
        // A record whose memory is gone or is not what it names: that object no longer exists.
        close(name);
        return ERROR_INVALID_ADDRESS;
    }
    std::size_t mapped = plat_round_up(size, plat_page_size);
    // The give-ahead helper may have mapped this object here already, with the pages it gave:
    // taken over when it is this very memory, whole, and undone otherwise.
    bool taken = false;
    if (offered_mapping.base == base) {
        plat_give_ahead_stop();
        struct stat st_memory;
        taken = in_memory && offered_mapping.mapped == mapped && fstat(backing, &st_memory) == 0 &&
                st_memory.st_dev == offered_mapping.dev && st_memory.st_ino == offered_mapping.ino;
        if (taken)
            offered_mapping = {};
        else
            plat_drop_offered_mapping();
    }
    void* got = taken ? pb : map_exactly_at(base, mapped, backing);
    if (got == nullptr) {
        if (in_memory) close(backing);
        close(name);
        return ERROR_INVALID_ADDRESS;
    }
    plat_map_in_passing(got, mapped);
    object->base = base;
    object->size = size;
    object->mapped = mapped;
    object->flags = flag | OBJ_GETTABLE;
    object->kind = plat_object_kind::shared_object;
    object->in_memory = in_memory;
    object->fd = backing;
    object->name_fd = in_memory ? name : -1;
    return NO_ERROR;
}
