/* fault_preload.c -- loaded into hako with LD_PRELOAD: stops it dead at a chosen call, makes a
 * source fail at a chosen byte, and writes down every call that changes a file.
 *
 * HAKO_FAULT_KILL_AT=N      the N-th call that changes a file (an open that creates or cuts,
 *                           a write to a file, a cut, a sync, a rename, a deletion, a link, a
 *                           new directory, a change of mode, owner or time; by name or below
 *                           an open directory) sends SIGKILL to the process before it acts: no
 *                           clean-up of any kind runs.
 * HAKO_FAULT_TRACE=PATH     each of those calls appends a line "call path [path]" to PATH.
 * HAKO_FAULT_READ=NAME:OFFSET:HOW[:NTH]
 *                           reads of a file whose name ends in "/NAME" (at its position or at
 *                           an offset) stop at byte OFFSET from the NTH time (1 by default) a
 *                           read reaches it on: HOW "eio" fails
 *                           them with EIO, "short" answers the end of the file there.
 * HAKO_FAULT_BREAK_AT_KEY=1  the first look at standard input's terminal settings, made just
 *                           before a key is awaited, sends SIGINT to the process first: a
 *                           Ctrl-C that comes while the question is being put.
 * HAKO_FAULT_LINK_AT_KEY=FROM:TO
 *                           at that same moment TO is removed and made a hard link to FROM: a
 *                           file that takes a name between hako's look at it and its answer.
 * HAKO_FAULT_OPENDIR=NAME   opening a directory whose path ends in "/NAME" (or is NAME) fails
 *                           with ENOMEM, as when its buffer cannot be had, or with the error
 *                           number HAKO_FAULT_OPENDIR_ERRNO when that is set (13: EACCES).
 * HAKO_FAULT_CHANGE_AT_SWAP=HOW:PATH[;HOW:PATH...]
 *                           just before the first rename (a new or rewritten archive taking
 *                           its name), each PATH is changed as another program
 *                           would change it: "append" adds a byte, "rewrite" writes other bytes
 *                           over its first one in place, "replace" renames a copy over it,
 *                           "shrink" cuts it to one byte, "remove" deletes it, "fifo" puts a
 *                           FIFO in its place, "unreadable" takes every permission from it;
 *                           a file changed in its bytes is dated a day after its old time.
 * HAKO_FAULT_CHANGE_AT_WRITE=NAME;HOW:PATH[;HOW:PATH...]
 *                           the same changes, made just before the first write to a file whose
 *                           name ends in "/NAME": once a file is being packed, after the listing.
 * HAKO_FAULT_DIRECTORY=NAME:ERRNO
 *                           opening a directory whose last component is NAME (an open with
 *                           O_DIRECTORY) or making one fails with that error number (5: EIO).
 * HAKO_FAULT_FAIL=CALL:ERRNO  every futimens or fchmod (CALL) fails with that error number.
 * Everything else passes through unchanged. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

static long calls;
static long kill_at = -1;
static int trace_fd = -1;
static int ready;

static char read_name[256];
static long long read_offset = -1;
static int read_short;
static int read_nth = 1;
static int read_hits;
static int read_broken; /* from the NTH time on, nothing at or past OFFSET can be read */

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* In an open-family call, the mode that comes after `flags` when they may create a file, else 0. */
#define MODE_AFTER(flags)                                   \
    ({                                                      \
        mode_t mode_ = 0;                                   \
        if ((flags) & (O_CREAT | O_TMPFILE)) {              \
            va_list args_;                                  \
            va_start(args_, flags);                         \
            mode_ = (mode_t)va_arg(args_, int);             \
            va_end(args_);                                  \
        }                                                   \
        mode_;                                              \
    })

/* Run when the library is loaded, before hako has any thread: the settings are read once. */
__attribute__((constructor)) static void setup(void) {
    if (ready) return;
    ready = 1;
    const char* at = getenv("HAKO_FAULT_KILL_AT");
    if (at) kill_at = atol(at);
    const char* trace = getenv("HAKO_FAULT_TRACE");
    if (trace)
        trace_fd = (int)syscall(SYS_openat, AT_FDCWD, trace,
                                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const char* fault = getenv("HAKO_FAULT_READ");
    if (fault) {
        char how[16] = "";
        if (sscanf(fault, "%255[^:]:%lld:%15[^:]:%d", read_name, &read_offset, how, &read_nth) < 3)
            read_offset = -1;
        read_short = strcmp(how, "short") == 0;
    }
}

static void fd_path(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    out[n > 0 ? n : 0] = '\0';
}

/* Whether a fault was asked for the call: `error`, set in errno, is not 0. */
static int injected(int error) {
    if (error) errno = error;
    return error != 0;
}

/* One file-changing call: written down, counted, and the last one if the count says so. */
static void step(const char* call, const char* a, const char* b) {
    setup();
    if (trace_fd >= 0) {
        char line[8300];
        int n = snprintf(line, sizeof line, "%s %s%s%s\n", call, a, b ? " " : "", b ? b : "");
        if (n > 0)
            syscall(SYS_write, trace_fd, line,
                    (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    }
    /* The pool's workers write files too: the count is shared. */
    if (__atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) == kill_at)
        syscall(SYS_kill, getpid(), SIGKILL);
}

static void step_fd(const char* call, int fd) {
    char path[4096];
    fd_path(fd, path, sizeof path);
    step(call, path, NULL);
}

int open(const char* path, int flags, ...) {
    const mode_t mode = MODE_AFTER(flags);
    if (flags & (O_CREAT | O_TRUNC)) step("open", path, NULL);
    return REAL(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    const mode_t mode = MODE_AFTER(flags);
    if (flags & (O_CREAT | O_TRUNC)) step("open", path, NULL);
    return REAL(open64)(path, flags, mode);
}

/* How many of `size` bytes a read at offset `at` (the file's position when -1) may give before
 * the fault, or -1 when the read is the faulty one. */
static ssize_t read_allowance(int fd, size_t size, off_t at) {
    setup();
    if (read_offset < 0 || fd <= 2) return (ssize_t)size;
    char path[4096];
    fd_path(fd, path, sizeof path);
    size_t length = strlen(path), name = strlen(read_name);
    if (length <= name || path[length - name - 1] != '/' ||
        strcmp(path + length - name, read_name) != 0)
        return (ssize_t)size;
    if (at < 0) at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || (long long)(at + (off_t)size) <= read_offset) return (ssize_t)size;
    if (at < read_offset) return (ssize_t)(read_offset - at);
    /* The main thread and a helper may read at once. */
    if (__atomic_load_n(&read_broken, __ATOMIC_SEQ_CST)) return -1;
    if (at > read_offset || __atomic_add_fetch(&read_hits, 1, __ATOMIC_SEQ_CST) != read_nth)
        return (ssize_t)size;
    __atomic_store_n(&read_broken, 1, __ATOMIC_SEQ_CST);
    return -1;
}

ssize_t read(int fd, void* buffer, size_t size) {
    ssize_t allowed = read_allowance(fd, size, -1);
    if (allowed < 0) {
        if (read_short) return 0;
        errno = EIO;
        return -1;
    }
    return REAL(read)(fd, buffer, (size_t)allowed);
}

/* The reads that helper threads make at chosen offsets meet the same fault. */
ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    ssize_t allowed = read_allowance(fd, size, offset);
    if (allowed < 0) {
        if (read_short) return 0;
        errno = EIO;
        return -1;
    }
    return REAL(pread)(fd, buffer, (size_t)allowed, offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
    return pread(fd, buffer, size, offset);
}

int tcgetattr(int fd, struct termios* mode) {
    static int sent, linked;
    if (fd == 0 && !sent && getenv("HAKO_FAULT_BREAK_AT_KEY")) {
        sent = 1;
        kill(getpid(), SIGINT);
    }
    const char* link_at_key = getenv("HAKO_FAULT_LINK_AT_KEY");
    if (fd == 0 && !linked && link_at_key) {
        linked = 1;
        char from[4096];
        const char* colon = strchr(link_at_key, ':');
        if (colon && (size_t)(colon - link_at_key) < sizeof from) {
            memcpy(from, link_at_key, (size_t)(colon - link_at_key));
            from[colon - link_at_key] = '\0';
            syscall(SYS_unlinkat, AT_FDCWD, colon + 1, 0);
            syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, colon + 1, 0);
        }
    }
    return REAL(tcgetattr)(fd, mode);
}

DIR* opendir(const char* path) {
    const char* name = getenv("HAKO_FAULT_OPENDIR");
    if (name) {
        size_t length = strlen(path), wanted = strlen(name);
        if (length >= wanted && strcmp(path + length - wanted, name) == 0 &&
            (length == wanted || path[length - wanted - 1] == '/')) {
            const char* error = getenv("HAKO_FAULT_OPENDIR_ERRNO");
            errno = error ? atoi(error) : ENOMEM;
            return NULL;
        }
    }
    return REAL(opendir)(path);
}

static void change_at_write(int fd);

ssize_t write(int fd, const void* buffer, size_t size) {
    if (fd > 2) change_at_write(fd);
    if (fd > 2) step_fd("write", fd);
    return REAL(write)(fd, buffer, size);
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
    if (fd > 2) change_at_write(fd);
    if (fd > 2) step_fd("write", fd);
    return REAL(writev)(fd, pieces, count);
}

int ftruncate(int fd, off_t length) {
    step_fd("ftruncate", fd);
    return REAL(ftruncate)(fd, length);
}

int fsync(int fd) {
    step_fd("fsync", fd);
    return REAL(fsync)(fd);
}

int fdatasync(int fd) {
    step_fd("fsync", fd);
    return REAL(fdatasync)(fd);
}

/* The changes of HAKO_FAULT_CHANGE_AT_SWAP and _AT_WRITE, made through the real calls: none of
 * them counts. */
static void change_file(const char* how, const char* path) {
    /* A changed file is dated a day after its old time rather than by the clock: runs that make
     * the same change store the same time, whenever they run. */
    struct stat before;
    const int dated = stat(path, &before) == 0;
    const struct timespec later[2] = {{before.st_mtim.tv_sec + 86400, 0},
                                      {before.st_mtim.tv_sec + 86400, 0}};
    if (strcmp(how, "shrink") == 0) {
        const int cut = truncate(path, 1);
        (void)cut;
    } else if (strcmp(how, "remove") == 0) {
        REAL(unlink)(path);
    } else if (strcmp(how, "fifo") == 0) {
        if (REAL(unlink)(path) == 0) mkfifo(path, 0644);
    } else if (strcmp(how, "unreadable") == 0) {
        REAL(chmod)(path, 0);
    } else if (strcmp(how, "append") == 0 || strcmp(how, "rewrite") == 0) {
        const int append = strcmp(how, "append") == 0;
        int fd = REAL(open)(path, append ? O_WRONLY | O_APPEND : O_RDWR);
        if (fd < 0) return;
        char first = 0;
        if (!append && pread(fd, &first, 1, 0) != 1) first = 0;
        first = (char)(first ^ 0x20);
        if (append)
            REAL(write)(fd, "+", 1);
        else
            pwrite(fd, &first, 1, 0);
        close(fd);
    } else if (strcmp(how, "replace") == 0) {
        char copy[4200];
        snprintf(copy, sizeof copy, "%s.copy", path);
        int in = REAL(open)(path, O_RDONLY),
            out = REAL(open)(copy, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char buffer[4096];
        ssize_t n;
        while (in >= 0 && out >= 0 && (n = REAL(read)(in, buffer, sizeof buffer)) > 0)
            REAL(write)(out, buffer, (size_t)n);
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        REAL(rename)(copy, path);
    }
    if (dated && strcmp(how, "unreadable") != 0 && strcmp(how, "remove") != 0 &&
        strcmp(how, "fifo") != 0)
        utimensat(AT_FDCWD, path, later, 0);
}

/* Makes each change of a list "HOW:PATH;HOW:PATH...". */
static void change_files(const char* list) {
    char all[8192];
    snprintf(all, sizeof all, "%s", list);
    for (char* item = strtok(all, ";"); item; item = strtok(NULL, ";")) {
        char* colon = strchr(item, ':');
        if (!colon) continue;
        *colon = '\0';
        change_file(item, colon + 1);
    }
}

static void change_at_swap(void) {
    static int done;
    const char* list = getenv("HAKO_FAULT_CHANGE_AT_SWAP");
    if (done || !list) return;
    done = 1;
    change_files(list);
}

static void change_at_write(int fd) {
    static int done;
    const char* setting = getenv("HAKO_FAULT_CHANGE_AT_WRITE");
    const char* list = setting ? strchr(setting, ';') : NULL;
    if (done || !list) return;
    char path[4096];
    fd_path(fd, path, sizeof path);
    const size_t name = (size_t)(list - setting), length = strlen(path);
    if (length <= name || path[length - name - 1] != '/' ||
        strncmp(path + length - name, setting, name) != 0)
        return;
    done = 1;
    change_files(list + 1);
}

int rename(const char* from, const char* to) {
    change_at_swap();
    step("rename", from, to);
    return REAL(rename)(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    change_at_swap();
    step(flags & RENAME_NOREPLACE ? "rename-noreplace" : "rename", from, to);
    return REAL(renameat2)(from_dir, from, to_dir, to, flags);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    step("rename", from, to);
    return REAL(renameat)(from_dir, from, to_dir, to);
}

int unlinkat(int dir, const char* path, int flags) {
    step("unlink", path, NULL);
    return REAL(unlinkat)(dir, path, flags);
}

int unlink(const char* path) {
    step("unlink", path, NULL);
    return REAL(unlink)(path);
}

int link(const char* from, const char* to) {
    step("link", from, to);
    return REAL(link)(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    step("link", from, to);
    return REAL(linkat)(from_dir, from, to_dir, to, flags);
}

/* The error number HAKO_FAULT_DIRECTORY gives a directory of this path, or 0. */
static int directory_fault(const char* path) {
    const char* fault = getenv("HAKO_FAULT_DIRECTORY");
    const char* colon = fault ? strrchr(fault, ':') : NULL;
    if (!colon) return 0;
    const char* slash = strrchr(path, '/');
    const char* last = slash ? slash + 1 : path;
    const size_t length = (size_t)(colon - fault);
    return strlen(last) == length && strncmp(last, fault, length) == 0 ? atoi(colon + 1) : 0;
}

/* The error number HAKO_FAULT_FAIL gives the call, or 0. */
static int call_fault(const char* call) {
    const char* fault = getenv("HAKO_FAULT_FAIL");
    const size_t length = strlen(call);
    return fault && strncmp(fault, call, length) == 0 && fault[length] == ':'
               ? atoi(fault + length + 1)
               : 0;
}

static int opened_at(int dir, const char* path, int flags, mode_t mode,
                     int (*real)(int, const char*, int, ...)) {
    if ((flags & (O_CREAT | O_TRUNC)) || (flags & O_TMPFILE) == O_TMPFILE)
        step("openat", path, NULL);
    if (injected(flags & O_DIRECTORY ? directory_fault(path) : 0)) return -1;
    return real(dir, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    const mode_t mode = MODE_AFTER(flags);
    return opened_at(dir, path, flags, mode, REAL(openat));
}

int openat64(int dir, const char* path, int flags, ...) {
    const mode_t mode = MODE_AFTER(flags);
    return opened_at(dir, path, flags, mode, REAL(openat64));
}

int mkdirat(int dir, const char* path, mode_t mode) {
    step("mkdir", path, NULL);
    if (injected(directory_fault(path))) return -1;
    return REAL(mkdirat)(dir, path, mode);
}

int mkdir(const char* path, mode_t mode) {
    step("mkdir", path, NULL);
    if (injected(directory_fault(path))) return -1;
    return REAL(mkdir)(path, mode);
}

int chmod(const char* path, mode_t mode) {
    step("chmod", path, NULL);
    return REAL(chmod)(path, mode);
}

int fchmod(int fd, mode_t mode) {
    step_fd("fchmod", fd);
    if (injected(call_fault("fchmod"))) return -1;
    return REAL(fchmod)(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
    step_fd("fchown", fd);
    return REAL(fchown)(fd, owner, group);
}

int futimens(int fd, const struct timespec times[2]) {
    step_fd("futimens", fd);
    if (injected(call_fault("futimens"))) return -1;
    return REAL(futimens)(fd, times);
}
