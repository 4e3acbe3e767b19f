// A fault point under every library of a test process: loaded with LD_PRELOAD, it stands in for
// the C library's mutating filesystem calls, so that the writes libgit2 makes on its own (the
// objects and the index of a staging, the files a merge or a stash writes) are counted and
// disturbed alongside the core's.
//
// Dormant until armed. The environment variable QVT_SYSCALL_FAULT arms it, read when the library
// loads and again at each `qvt_syscall_fault_rearm()` (a test sets it, then rearms, in the process
// that is to run disturbed); its text is comma-separated `name=value` words:
//   pid=<n>     only the process with this id counts (required: a `git` the command starts inherits
//               the variable and must not count, nor disturb, calls of its own);
//   at=<n>      the n-th mutating call (from 1) is disturbed; 0 or absent: none, only counted;
//   nth=<n>,call=<line>  instead of at=: the n-th call (from 1) whose log line has the shape of
//               <line> (`qvt_syscall_fault_shape`) is disturbed. How many calls come before a given
//               one changes from run to run where libgit2 writes what arrives as it arrives (a
//               fetched pack, in as many writes as the transport's reads took); the calls of one
//               shape keep their order. `call=` takes the rest of the text, commas and all, and so
//               comes last;
//   do=<what>   kill-before: SIGKILL before the call is made; kill-after: SIGKILL right after it
//               returned; eio, enospc, erofs: the call is not made and fails with that error;
//   log=<path>  each counted call is appended to the file as a line: "<call> <what it acts on>";
//   flush=skip  fsync and fdatasync count but are not passed to the kernel (a sweep stops
//               processes, never the machine: the page cache keeps what a flush would have made).
// The mutating calls: an open or create for writing (write access, O_CREAT or O_TRUNC), a write to
// a regular file, a rename, link, symlink, unlink, mkdir, rmdir, a flush, a cut of a file's length,
// a change of mode, and the temporary files of mkstemp and its kin.

#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum action { ACT_NONE, ACT_KILL_BEFORE, ACT_KILL_AFTER, ACT_EIO, ACT_ENOSPC, ACT_EROFS };

static pid_t armed_pid = 0;
static unsigned long fault_at = 0;
static enum action fault_action = ACT_NONE;
static int skip_flush = 0;
static int log_fd = -1;
static unsigned long counted = 0;
static int fired = 0;
// Disturbing the `fault_nth`-th call of the shape `fault_shape` rather than the `fault_at`-th call.
static unsigned long fault_nth = 0;
static unsigned long shape_seen = 0;
static char fault_shape[2 * PATH_MAX + 64];
// The log line of the call this thread is making, formatted before it is counted.
static __thread char call_line[2 * PATH_MAX + 64];

// The next definition of a call, past this library's, as a pointer of the call's type: looked up
// once a call site, then kept (copied: ISO C converts no object pointer to a function pointer).
#define REAL_AS(var, type, name)                                            \
    static void* var##_kept;                                              \
    void* var##_found = __atomic_load_n(&var##_kept, __ATOMIC_ACQUIRE);   \
    if (var##_found == NULL) {                                              \
        var##_found = real_symbol(name);                                    \
        __atomic_store_n(&var##_kept, var##_found, __ATOMIC_RELEASE);     \
    }                                                                       \
    type var;                                                               \
    memcpy(&var, &var##_found, sizeof var)
static void* real_symbol(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    if (found == NULL) {
        static const char missing[] = "syscall_fault: a call without a definition below it\n";
        (void)!write(2, missing, sizeof missing - 1);
        abort();
    }
    return found;
}

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef int (*open_fn)(const char*, int, ...);
typedef int (*close_fn)(int);

// The shape of a log line: each run of lowercase hexadecimal characters that holds a digit (a process
// id, a counter, an object's id, which a commit's time changes), and the random letters of libgit2's
// temporary names ("_git2_" and what follows), as '#', so that the lines of two runs that differ
// only in those have one shape.
__attribute__((visibility("default"))) void qvt_syscall_fault_shape(const char* line, char* shape, size_t size) {
    static const char random_mark[] = "_git2_";
    size_t out = 0;
    if (size == 0) return;
    for (size_t at = 0; line[at] != '\0' && out + 1 < size;) {
        if (strncmp(line + at, random_mark, sizeof random_mark - 1) == 0) {
            for (size_t i = 0; i < sizeof random_mark - 1 && out + 1 < size; ++i) shape[out++] = random_mark[i];
            at += sizeof random_mark - 1;
            if (out + 1 < size) shape[out++] = '#';
            while ((line[at] >= '0' && line[at] <= '9') || (line[at] >= 'a' && line[at] <= 'z') ||
                   (line[at] >= 'A' && line[at] <= 'Z')) {
                ++at;
            }
        } else if ((line[at] >= '0' && line[at] <= '9') || (line[at] >= 'a' && line[at] <= 'f')) {
            size_t end = at;
            int digit = 0;
            for (; (line[end] >= '0' && line[end] <= '9') || (line[end] >= 'a' && line[end] <= 'f'); ++end) {
                digit |= line[end] >= '0' && line[end] <= '9';
            }
            if (digit) {
                shape[out++] = '#';
                at = end;
            } else {
                while (at < end && out + 1 < size) shape[out++] = line[at++];
            }
        } else {
            shape[out++] = line[at++];
        }
    }
    shape[out] = '\0';
}

static void configure(void) {
    armed_pid = 0;
    fault_at = 0;
    fault_nth = 0;
    shape_seen = 0;
    fault_shape[0] = '\0';
    fault_action = ACT_NONE;
    skip_flush = 0;
    counted = 0;
    fired = 0;
    REAL_AS(real_close, close_fn, "close");
    REAL_AS(real_open, open_fn, "open");
    if (log_fd >= 0) {
        real_close(log_fd);
        log_fd = -1;
    }
    const char* text = getenv("QVT_SYSCALL_FAULT");
    if (text == NULL || *text == '\0') return;
    char spec[PATH_MAX + 128];
    snprintf(spec, sizeof spec, "%s", text);
    char* save = NULL;
    // The call's line, which may hold commas, is the rest of the text.
    char* call = strstr(spec, "call=");
    if (call != NULL) {
        qvt_syscall_fault_shape(call + strlen("call="), fault_shape, sizeof fault_shape);
        *call = '\0';
    }
    for (char* word = strtok_r(spec, ",", &save); word != NULL; word = strtok_r(NULL, ",", &save)) {
        char* value = strchr(word, '=');
        if (value == NULL) continue;
        *value++ = '\0';
        if (strcmp(word, "nth") == 0) {
            fault_nth = strtoul(value, NULL, 10);
        } else if (strcmp(word, "pid") == 0) {
            armed_pid = (pid_t)strtol(value, NULL, 10);
        } else if (strcmp(word, "at") == 0) {
            fault_at = strtoul(value, NULL, 10);
        } else if (strcmp(word, "do") == 0) {
            if (strcmp(value, "kill-before") == 0) fault_action = ACT_KILL_BEFORE;
            else if (strcmp(value, "kill-after") == 0) fault_action = ACT_KILL_AFTER;
            else if (strcmp(value, "eio") == 0) fault_action = ACT_EIO;
            else if (strcmp(value, "enospc") == 0) fault_action = ACT_ENOSPC;
            else if (strcmp(value, "erofs") == 0) fault_action = ACT_EROFS;
        } else if (strcmp(word, "flush") == 0) {
            skip_flush = strcmp(value, "skip") == 0;
        } else if (strcmp(word, "log") == 0) {
            log_fd = real_open(value, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        }
    }
    if (armed_pid != getpid()) {
        armed_pid = 0;
        if (log_fd >= 0) {
            real_close(log_fd);
            log_fd = -1;
        }
    }
}

__attribute__((constructor)) static void load(void) { configure(); }

// The exported controls, found by the tests with dlsym.
__attribute__((visibility("default"))) void qvt_syscall_fault_rearm(void) { configure(); }
__attribute__((visibility("default"))) unsigned long qvt_syscall_fault_count(void) {
    return __atomic_load_n(&counted, __ATOMIC_SEQ_CST);
}
__attribute__((visibility("default"))) int qvt_syscall_fault_fired(void) { return __atomic_load_n(&fired, __ATOMIC_SEQ_CST); }

static int armed(void) { return armed_pid != 0 && armed_pid == getpid(); }

// Whether the call's line is needed: for the log, or for the shape of the call to disturb.
static int lines_needed(void) { return log_fd >= 0 || fault_nth != 0; }

static void log_call(const char* call, int dirfd, const char* path, const char* more) {
    call_line[0] = '\0';
    if (!lines_needed()) return;
    char where[PATH_MAX] = "";
    if (path != NULL && path[0] != '/' && dirfd != AT_FDCWD) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        const ssize_t n = readlink(link, where, sizeof where - 2);
        if (n > 0) {
            where[n] = '/';
            where[n + 1] = '\0';
        } else {
            where[0] = '\0';
        }
    }
    char* line = call_line;
    const size_t size = sizeof call_line;
    const int n = snprintf(line, size, "%s %s%s%s%s\n", call, where, path != NULL ? path : "",
                           more != NULL ? " " : "", more != NULL ? more : "");
    if (n > 0 && log_fd >= 0) {
        const size_t length = (size_t)n < size ? (size_t)n : size - 1;
        REAL_AS(real_write, write_fn, "write");
        (void)!real_write(log_fd, line, length);
    }
}

static void log_fd_call(const char* call, int fd) {
    call_line[0] = '\0';
    if (!lines_needed()) return;
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    log_call(call, AT_FDCWD, target, NULL);
}

// What happens at a counted call: 0 to make it (and `*after` set when the process ends once it
// returned), or the errno it fails with.
static int at_call(int* after) {
    *after = 0;
    const unsigned long k = __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST);
    if (fault_action == ACT_NONE) return 0;
    if (fault_nth != 0) {
        char shape[sizeof fault_shape];
        char* end = strchr(call_line, '\n');
        if (end != NULL) *end = '\0';
        qvt_syscall_fault_shape(call_line, shape, sizeof shape);
        if (strcmp(shape, fault_shape) != 0 || __atomic_add_fetch(&shape_seen, 1, __ATOMIC_SEQ_CST) != fault_nth) {
            return 0;
        }
    } else if (k != fault_at) {
        return 0;
    }
    __atomic_store_n(&fired, 1, __ATOMIC_SEQ_CST);
    switch (fault_action) {
        case ACT_KILL_BEFORE: kill(getpid(), SIGKILL); return 0;
        case ACT_KILL_AFTER: *after = 1; return 0;
        case ACT_EIO: return EIO;
        case ACT_ENOSPC: return ENOSPC;
        case ACT_EROFS: return EROFS;
        default: return 0;
    }
}

static void end_if(int after) {
    if (after) kill(getpid(), SIGKILL);
}

// The rest of a counted call once logged: refused with its errno and `failed` answered, or made
// (`make`, answering a `type`) and the process ended after it where the fault says so.
#define COUNTED(type, failed, make)          \
    int after = 0;                           \
    const int refused = at_call(&after);     \
    if (refused != 0) {                      \
        errno = refused;                     \
        return failed;                       \
    }                                        \
    type const result = make;                \
    end_if(after);                           \
    return result

// An open that can put bytes or a name on a disk: not one of a device or of the kernel's files
// (/dev/null opened for writing, /proc/self/...).
static int opens_for_writing(const char* path, int flags) {
    if ((flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_TRUNC)) == 0) return 0;
    return path == NULL || (strncmp(path, "/dev/", 5) != 0 && strncmp(path, "/proc/", 6) != 0);
}

static int is_regular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A call `name` of the library below, made as it is where `pass` holds (the injector not armed, or
// a call that puts nothing on a disk), else logged with `log` and counted.
#define WRAPPED(name, ret, params, args, pass, log) \
    ret name params {                               \
        typedef ret (*fn) params;                   \
        REAL_AS(real, fn, #name);                   \
        if (pass) return real args;                 \
        log;                                        \
        COUNTED(ret, -1, real args);                \
    }

// ---- opening ------------------------------------------------------------------------------------

typedef int (*openat_fn)(int, const char*, int, ...);

static int open_counted(const char* call, openat_fn real, int dirfd, const char* path, int flags, mode_t mode) {
    if (!armed() || !opens_for_writing(path, flags)) return real(dirfd, path, flags, mode);
    log_call(call, dirfd, path, (flags & O_CREAT) != 0 ? "create" : "write");
    COUNTED(int, -1, real(dirfd, path, flags, mode));
}

static mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, unsigned int) : 0;
}

#define OPEN_AT(name)                                                                      \
    int name(int dirfd, const char* path, int flags, ...) {                                \
        va_list args;                                                                      \
        va_start(args, flags);                                                             \
        const mode_t mode = mode_of(flags, args);                                          \
        va_end(args);                                                                      \
        REAL_AS(real, openat_fn, #name);                                                   \
        return open_counted("openat", real, dirfd, path, flags, mode);                     \
    }
OPEN_AT(openat)
OPEN_AT(openat64)

// The plain opens go through the openat of the library below at the working directory.
#define OPEN(name, below)                                           \
    int name(const char* path, int flags, ...) {                    \
        va_list args;                                               \
        va_start(args, flags);                                      \
        const mode_t mode = mode_of(flags, args);                   \
        va_end(args);                                               \
        REAL_AS(real, openat_fn, below);                            \
        return open_counted("open", real, AT_FDCWD, path, flags, mode); \
    }
OPEN(open, "openat")
OPEN(open64, "openat64")
int __open_2(const char* path, int flags) {
    REAL_AS(real, openat_fn, "openat");
    return open_counted("open", real, AT_FDCWD, path, flags, 0);
}
int __open64_2(const char* path, int flags) {
    REAL_AS(real, openat_fn, "openat64");
    return open_counted("open", real, AT_FDCWD, path, flags, 0);
}
int __openat_2(int dirfd, const char* path, int flags) {
    REAL_AS(real, openat_fn, "openat");
    return open_counted("openat", real, dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char* path, int flags) {
    REAL_AS(real, openat_fn, "openat64");
    return open_counted("openat", real, dirfd, path, flags, 0);
}
int creat(const char* path, mode_t mode) {
    REAL_AS(real, openat_fn, "openat");
    return open_counted("creat", real, AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
    REAL_AS(real, openat_fn, "openat64");
    return open_counted("creat", real, AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

// fopen opens inside the C library, out of reach of the opens above.
typedef FILE* (*fopen_fn)(const char*, const char*);

static FILE* fopen_counted(fopen_fn real, const char* path, const char* mode) {
    if (!armed() || strpbrk(mode, "wa+") == NULL || !opens_for_writing(path, O_WRONLY)) return real(path, mode);
    log_call("fopen", AT_FDCWD, path, mode);
    COUNTED(FILE*, NULL, real(path, mode));
}
FILE* fopen(const char* path, const char* mode) {
    REAL_AS(real, fopen_fn, "fopen");
    return fopen_counted(real, path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
    REAL_AS(real, fopen_fn, "fopen64");
    return fopen_counted(real, path, mode);
}

// mkstemp and its kin create their file inside the C library too.
#define MKSTEMP(name, params, args) WRAPPED(name, int, params, args, !armed(), log_call(#name, AT_FDCWD, templ, NULL))
MKSTEMP(mkstemp, (char* templ), (templ))
MKSTEMP(mkstemp64, (char* templ), (templ))
MKSTEMP(mkostemp, (char* templ, int flags), (templ, flags))
MKSTEMP(mkostemp64, (char* templ, int flags), (templ, flags))
MKSTEMP(mkstemps, (char* templ, int suffixlen), (templ, suffixlen))
MKSTEMP(mkstemps64, (char* templ, int suffixlen), (templ, suffixlen))
MKSTEMP(mkostemps, (char* templ, int suffixlen, int flags), (templ, suffixlen, flags))
MKSTEMP(mkostemps64, (char* templ, int suffixlen, int flags), (templ, suffixlen, flags))

// ---- calls on a descriptor ----------------------------------------------------------------------

// A write counts where it puts bytes in a file: not on a pipe, a socket or a terminal.
#define FD_WRITE(name, ret, params, args) \
    WRAPPED(name, ret, params, args, !armed() || !is_regular(fd), log_fd_call(#name, fd))
FD_WRITE(write, ssize_t, (int fd, const void* buffer, size_t count), (fd, buffer, count))
FD_WRITE(pwrite, ssize_t, (int fd, const void* buffer, size_t count, off_t at), (fd, buffer, count, at))
FD_WRITE(pwrite64, ssize_t, (int fd, const void* buffer, size_t count, off64_t at), (fd, buffer, count, at))
FD_WRITE(writev, ssize_t, (int fd, const struct iovec* parts, int count), (fd, parts, count))
FD_WRITE(pwritev, ssize_t, (int fd, const struct iovec* parts, int count, off_t at), (fd, parts, count, at))
FD_WRITE(ftruncate, int, (int fd, off_t length), (fd, length))
FD_WRITE(ftruncate64, int, (int fd, off64_t length), (fd, length))
FD_WRITE(fchmod, int, (int fd, mode_t mode), (fd, mode))

// A flush counts wherever it is asked for; with flush=skip it is not passed on.
#define FD_FLUSH(name)                                  \
    int name(int fd) {                                  \
        typedef int (*fn)(int);                         \
        REAL_AS(real, fn, #name);                       \
        if (!armed()) return real(fd);                  \
        log_fd_call(#name, fd);                         \
        COUNTED(int, -1, skip_flush ? 0 : real(fd));    \
    }
FD_FLUSH(fsync)
FD_FLUSH(fdatasync)

// ---- calls on names -----------------------------------------------------------------------------

// `dirfd` and `path` name what the call acts on (as the log shows it); `second` its other name.
#define NAMED(name, ret, params, args, dirfd, path, second) \
    WRAPPED(name, ret, params, args, !armed(), log_call(#name, dirfd, path, second))
NAMED(rename, int, (const char* from, const char* to), (from, to), AT_FDCWD, from, to)
NAMED(renameat, int, (int from_dir, const char* from, int to_dir, const char* to), (from_dir, from, to_dir, to),
      from_dir, from, to)
NAMED(renameat2, int, (int from_dir, const char* from, int to_dir, const char* to, unsigned int flags),
      (from_dir, from, to_dir, to, flags), from_dir, from, to)
NAMED(link, int, (const char* from, const char* to), (from, to), AT_FDCWD, to, from)
NAMED(linkat, int, (int from_dir, const char* from, int to_dir, const char* to, int flags),
      (from_dir, from, to_dir, to, flags), to_dir, to, from)
NAMED(symlink, int, (const char* target, const char* path), (target, path), AT_FDCWD, path, target)
NAMED(symlinkat, int, (const char* target, int dir, const char* path), (target, dir, path), dir, path, target)
NAMED(unlink, int, (const char* path), (path), AT_FDCWD, path, NULL)
NAMED(unlinkat, int, (int dir, const char* path, int flags), (dir, path, flags), dir, path,
      (flags & AT_REMOVEDIR) != 0 ? "directory" : NULL)
NAMED(mkdir, int, (const char* path, mode_t mode), (path, mode), AT_FDCWD, path, NULL)
NAMED(mkdirat, int, (int dir, const char* path, mode_t mode), (dir, path, mode), dir, path, NULL)
NAMED(rmdir, int, (const char* path), (path), AT_FDCWD, path, NULL)
NAMED(truncate, int, (const char* path, off_t length), (path, length), AT_FDCWD, path, NULL)
NAMED(truncate64, int, (const char* path, off64_t length), (path, length), AT_FDCWD, path, NULL)
NAMED(chmod, int, (const char* path, mode_t mode), (path, mode), AT_FDCWD, path, NULL)
NAMED(fchmodat, int, (int dir, const char* path, mode_t mode, int flags), (dir, path, mode, flags), dir, path, NULL)
// remove unlinks or removes a directory inside the C library.
NAMED(remove, int, (const char* path), (path), AT_FDCWD, path, NULL)

// The copies the kernel makes between descriptors write to `out`.
#define FD_COPY(name, ret, params, args) \
    WRAPPED(name, ret, params, args, !armed() || !is_regular(out), log_fd_call(#name, out))
FD_COPY(sendfile, ssize_t, (int out, int in, off_t* at, size_t count), (out, in, at, count))
FD_COPY(sendfile64, ssize_t, (int out, int in, off64_t* at, size_t count), (out, in, at, count))
FD_COPY(copy_file_range, ssize_t, (int in, off64_t* in_at, int out, off64_t* out_at, size_t count, unsigned int flags),
        (in, in_at, out, out_at, count, flags))
