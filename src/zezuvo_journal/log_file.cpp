// LogFile: the writer's end of the journal's log.
//
// A journaled change is one frame appended with one write(2) before its call
// returns.  The Python side encodes the frame and stages it (LogFile.stage);
// the change feed runs the staged write as a commit step (commit_step.h).
// From the checks to the bookkeeping nothing here runs Python code, so a
// signal handler, another thread or a callback can never find a frame written
// whose change was taken back, or a sequence number used twice.
//
// The log's layout (read back by _log.py): a header (magic, generation, and
// the offset of the previous generation's log up to which the tables held it
// when this log began), then frames: payload length and CRC-32, then the
// payload.  The mover takes frames into the tables and rotates the log: a new
// file holding what the tables do not hold yet, renamed over the old one, so
// a reader that opened the old file reads it whole.
#include <Python.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "commit_step.h"
#include "crc32.hpp"
#include "native.hpp"
#include "raised.hpp"
#include "ref.hpp"

namespace zz::journal {
namespace {

constexpr char kMagic[8] = {'Z', 'Z', 'J', 'L', 'O', 'G', '2', '\n'};
constexpr std::size_t kHeaderSize = 24;  // magic, generation, base
constexpr std::size_t kFrameHead = 8;    // length, CRC-32
constexpr const char* kLost = "its files were deleted or replaced while it was open";

void put_u32(unsigned char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_u64(unsigned char* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// ---- the object ------------------------------------------------------------

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

bool identity_of(const char* path, Identity& out) {
    struct stat status;
    if (stat(path, &status) != 0) return false;
    out = {status.st_dev, status.st_ino};
    return true;
}

struct LogFile {
    PyObject_HEAD
    int fd;
    pid_t pid;
    bool durable;
    PyObject* target;    // the journal's path (str), for messages
    PyObject* db_path;   // bytes, file system encoding
    PyObject* log_path;  // bytes
    Identity db_identity, log_identity;
    std::uint64_t size;          // the end of the last whole frame
    std::uint64_t moved;         // the tables hold the log up to here
    std::uint64_t seq;           // the last sequence number written
    std::uint64_t frames;        // frames written to this log
    std::uint64_t moved_frames;  // of which the tables hold
    std::uint64_t generation;
    std::uint64_t max_pending;  // bytes past `moved` beyond which changes are refused
    PyObject* failure;          // str: why every later change is refused
    PyObject* waiting;          // str: why the mover could not take the last frames in
    pthread_mutex_t mutex;
};

// Taken without the interpreter lock when another thread holds it, so that
// thread (a mover rotating the log, a durable write flushing) can finish.
class Locked {
public:
    explicit Locked(LogFile* log) : log_(log) {
        if (pthread_mutex_trylock(&log->mutex) != 0) {
            Py_BEGIN_ALLOW_THREADS
            pthread_mutex_lock(&log->mutex);
            Py_END_ALLOW_THREADS
        }
    }
    ~Locked() { pthread_mutex_unlock(&log_->mutex); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    LogFile* log_;
};

const char* bytes_of(PyObject* b) { return PyBytes_AS_STRING(b); }

// JournalError naming the journal, with the OSError as its cause, as a
// failing os.write() would have chained it.
void set_os_error(LogFile* log, const char* doing, int error) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    Ref cause = take_pending();
    Ref journal_error = Ref::steal(PyObject_CallFunction(g_journal_error, "N",
                                                         PyUnicode_FromFormat("cannot %s the journal %R: %S", doing,
                                                                              log->target, cause.get())));
    if (!journal_error) return;
    PyException_SetCause(journal_error.get(), Py_NewRef(cause.get()));
    PyException_SetContext(journal_error.get(), cause.release());
    PyErr_SetObject(g_journal_error, journal_error.get());
}

void set_failure(LogFile* log, PyObject* text) {
    if (log->failure == nullptr) log->failure = Py_NewRef(text);
}

bool set_failure_text(LogFile* log, const char* text) {
    if (log->failure != nullptr) return true;
    log->failure = PyUnicode_FromString(text);
    return log->failure != nullptr;
}

// Whether both files are still the ones this log was opened on; a moved-away
// and replaced file has a new identity even where an open descriptor lives on.
bool files_are_ours(LogFile* log) {
    Identity db, lg;
    return identity_of(bytes_of(log->db_path), db) && db == log->db_identity &&
           identity_of(bytes_of(log->log_path), lg) && lg == log->log_identity;
}

bool refuse_unless_writable(LogFile* log) {
    if (getpid() != log->pid) {
        PyErr_Format(g_journal_error,
                     "the journal %R belongs to process %ld: a forked child cannot write it (open a journal of its "
                     "own)",
                     log->target, static_cast<long>(log->pid));
        return false;
    }
    if (log->fd < 0) {
        PyErr_Format(g_journal_error, "the journal %R is closed", log->target);
        return false;
    }
    if (log->failure != nullptr) {
        PyErr_Format(g_journal_error, "the journal %R failed and refuses every change until it is reopened: %U",
                     log->target, log->failure);
        return false;
    }
    return true;
}

// Writes the whole buffer set with one writev (O_APPEND); on failure nothing
// of it stays, or the log turns failed when it cannot be cut back.
bool write_frame(LogFile* log, const unsigned char* head, const char* payload, std::size_t length) {
    struct iovec parts[2] = {{const_cast<unsigned char*>(head), kFrameHead},
                             {const_cast<char*>(payload), length}};
    const std::size_t total = kFrameHead + length;
    ssize_t written;
    do {
        written = writev(log->fd, parts, 2);
    } while (written < 0 && errno == EINTR);
    int error = written < 0 ? errno : static_cast<std::size_t>(written) == total ? 0 : ENOSPC;
    if (error == 0 && log->durable) {
        int synced;
        Py_BEGIN_ALLOW_THREADS
        do {
            synced = fdatasync(log->fd);
        } while (synced != 0 && errno == EINTR);
        Py_END_ALLOW_THREADS
        if (synced != 0) error = errno;
    }
    if (error == 0) {
        log->size += total;
        log->frames += 1;
        return true;
    }
    if (written != 0 && ftruncate(log->fd, static_cast<off_t>(log->size)) != 0) {
        Ref text = Ref::steal(PyUnicode_FromFormat("its log could not be cut back after a failed write ([Errno %d] %s)",
                                                   errno, strerror(errno)));
        if (text) set_failure(log, text.get());
    }
    set_os_error(log, "write to", error);
    return false;
}

// ---- the staged write: a commit step -------------------------------------

struct Staged {
    ZzCommitStep step;
    LogFile* log;
    PyObject* payload;  // bytes
    std::uint64_t seq;
    PyObject* ids;  // dict or null: the instance number to enter with the write
    PyObject* key;
    PyObject* number;
    PyObject* fatal;  // str or null: a change that cannot be taken back once written
    bool ran;
};

int run_staged(ZzCommitStep* step) {
    auto* staged = reinterpret_cast<Staged*>(step);
    LogFile* log = staged->log;
    if (staged->ran) {
        PyErr_SetString(PyExc_RuntimeError, "a staged journal write runs once");
        return -1;
    }
    staged->ran = true;
    if (getpid() != log->pid) {  // a forked child: the mutex may be a copy of one held
        refuse_unless_writable(log);
        return -1;
    }
    Locked locked(log);
    if (!refuse_unless_writable(log)) return -1;
    bool done = false;
    if (staged->seq != log->seq + 1) {
        PyErr_Format(g_journal_error, "cannot write to the journal %R: a change was staged out of order",
                     log->target);
    } else if (log->size - log->moved > log->max_pending) {
        PyErr_Format(g_journal_error,
                     "the journal %R holds %llu bytes of changes that its tables have not taken in, past its bound of "
                     "%llu bytes (%V)",
                     log->target, static_cast<unsigned long long>(log->size - log->moved),
                     static_cast<unsigned long long>(log->max_pending), log->waiting, "the mover has stalled");
    } else if (!files_are_ours(log)) {
        if (set_failure_text(log, kLost)) {
            PyErr_Format(g_journal_error, "cannot write to the journal %R: %s", log->target, kLost);
        }
    } else if (staged->ids == nullptr || PyDict_SetItem(staged->ids, staged->key, staged->number) == 0) {
        const char* payload = bytes_of(staged->payload);
        const auto length = static_cast<std::size_t>(PyBytes_GET_SIZE(staged->payload));
        unsigned char head[kFrameHead];
        put_u32(head, static_cast<std::uint32_t>(length));
        put_u32(head + 4, crc32(reinterpret_cast<const unsigned char*>(payload), length));
        done = write_frame(log, head, payload, length);
        if (done) {
            log->seq = staged->seq;
        } else if (staged->ids != nullptr) {
            // Exact str tuples: deleting runs no Python code.
            Ref error = take_pending();
            if (PyDict_DelItem(staged->ids, staged->key) != 0) PyErr_Clear();
            restore(std::move(error));
        }
    }
    if (!done && staged->fatal != nullptr && log->failure == nullptr) {
        Ref error = take_pending();
        Ref why = Ref::steal(error ? PyObject_Str(error.get()) : nullptr);
        Ref text = why ? Ref::steal(PyUnicode_FromFormat("%U could not be written (%U)", staged->fatal, why.get()))
                       : Ref();
        if (text) set_failure(log, text.get());
        PyErr_Clear();
        restore(std::move(error));
    }
    return done ? 0 : -1;
}

void free_staged(PyObject* capsule) {
    auto* staged = static_cast<Staged*>(PyCapsule_GetPointer(capsule, ZZ_COMMIT_STEP));
    if (staged == nullptr) return;
    Py_DECREF(reinterpret_cast<PyObject*>(staged->log));
    Py_DECREF(staged->payload);
    Py_XDECREF(staged->ids);
    Py_XDECREF(staged->key);
    Py_XDECREF(staged->number);
    Py_XDECREF(staged->fatal);
    PyMem_Free(staged);
}

// ---- methods ---------------------------------------------------------------

// Makes a new log file: header and `carried` frames in `path`.new, flushed
// in a durable journal, then renamed over `path`.  Returns its descriptor.
int make_log(LogFile* log, std::uint64_t generation, std::uint64_t base, const char* carried, std::size_t length) {
    const char* path = bytes_of(log->log_path);
    Ref fresh_path = Ref::steal(PyBytes_FromFormat("%s.new", path));
    if (!fresh_path) return -1;
    const char* fresh = bytes_of(fresh_path.get());
    int fd = open(fresh, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        set_os_error(log, "write to", errno);
        return -1;
    }
    unsigned char header[kHeaderSize];
    std::memcpy(header, kMagic, sizeof kMagic);
    put_u64(header + 8, generation);
    put_u64(header + 16, base);
    struct iovec parts[2] = {{header, kHeaderSize}, {const_cast<char*>(carried), length}};
    ssize_t written;
    do {
        written = writev(fd, parts, length ? 2 : 1);
    } while (written < 0 && errno == EINTR);
    int error = written < 0 ? errno : static_cast<std::size_t>(written) == kHeaderSize + length ? 0 : ENOSPC;
    if (error == 0 && log->durable && fdatasync(fd) != 0) error = errno;
    if (error == 0 && rename(fresh, path) != 0) error = errno;
    if (error == 0 && log->durable) {
        // The rename itself must survive a power cut.
        Ref folder = Ref::steal(PyBytes_FromString(path));
        if (!folder) {
            close(fd);
            return -1;
        }
        char* slash = std::strrchr(PyBytes_AS_STRING(folder.get()), '/');
        const char* dir = ".";
        if (slash != nullptr) {
            *slash = '\0';
            dir = slash == PyBytes_AS_STRING(folder.get()) ? "/" : PyBytes_AS_STRING(folder.get());
        }
        int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            if (fsync(dfd) != 0) error = errno;
            close(dfd);
        }
    }
    if (error != 0) {
        close(fd);
        unlink(fresh);
        set_os_error(log, "write to", error);
        return -1;
    }
    return fd;
}

// Opens the log afresh: the tables hold every frame the old one had.
int LogFile_init(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<LogFile*>(self_obj);
    static const char* keywords[] = {"target", "db_path", "log_path", "durable", "generation", "base", "seq",
                                     "max_pending", nullptr};
    PyObject* target = nullptr;
    PyObject* db_path = nullptr;
    PyObject* log_path = nullptr;
    int durable = 0;
    unsigned long long generation = 0, base = 0, seq = 0, max_pending = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UO&O&$pKKKK:LogFile", const_cast<char**>(keywords), &target,
                                     PyUnicode_FSConverter, &db_path, PyUnicode_FSConverter, &log_path, &durable,
                                     &generation, &base, &seq, &max_pending)) {
        return -1;
    }
    if (self->fd >= 0 || self->target != nullptr) {
        Py_XDECREF(db_path);
        Py_XDECREF(log_path);
        PyErr_SetString(PyExc_RuntimeError, "a LogFile is opened once");
        return -1;
    }
    self->target = Py_NewRef(target);
    self->db_path = db_path;
    self->log_path = log_path;
    self->durable = durable != 0;
    self->pid = getpid();
    self->generation = generation;
    self->seq = seq;
    self->max_pending = max_pending;
    if (!identity_of(bytes_of(db_path), self->db_identity)) {
        set_os_error(self, "open", errno);
        return -1;
    }
    int fd = make_log(self, generation, base, nullptr, 0);
    if (fd < 0) return -1;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        set_os_error(self, "open", errno);
        close(fd);
        return -1;
    }
    self->log_identity = {status.st_dev, status.st_ino};
    self->fd = fd;
    self->size = self->moved = kHeaderSize;
    return 0;
}

PyObject* LogFile_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<LogFile*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->fd = -1;
    pthread_mutex_init(&self->mutex, nullptr);
    return reinterpret_cast<PyObject*>(self);
}

void LogFile_dealloc(PyObject* self_obj) {
    auto* self = reinterpret_cast<LogFile*>(self_obj);
    if (self->fd >= 0) close(self->fd);
    Py_XDECREF(self->target);
    Py_XDECREF(self->db_path);
    Py_XDECREF(self->log_path);
    Py_XDECREF(self->failure);
    Py_XDECREF(self->waiting);
    pthread_mutex_destroy(&self->mutex);
    PyTypeObject* type = Py_TYPE(self_obj);
    type->tp_free(self_obj);
    Py_DECREF(type);
}

PyObject* LogFile_stage(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"payload", "seq", "ids", "key", "number", "fatal", nullptr};
    PyObject* payload = nullptr;
    unsigned long long seq = 0;
    PyObject* ids = nullptr;
    PyObject* key = nullptr;
    PyObject* number = nullptr;
    PyObject* fatal = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "SK|$OOOO:stage", const_cast<char**>(keywords), &payload, &seq,
                                     &ids, &key, &number, &fatal)) {
        return nullptr;
    }
    if (ids == Py_None) ids = nullptr;
    if (fatal == Py_None) fatal = nullptr;
    if ((ids != nullptr && !PyDict_CheckExact(ids)) || (fatal != nullptr && !PyUnicode_Check(fatal))) {
        PyErr_SetString(PyExc_TypeError, "stage: ids must be a dict and fatal a str");
        return nullptr;
    }
    if (ids != nullptr && (key == nullptr || number == nullptr)) {
        PyErr_SetString(PyExc_TypeError, "stage: ids needs key and number");
        return nullptr;
    }
    if (PyBytes_GET_SIZE(payload) == 0 || PyBytes_GET_SIZE(payload) > 0x7FFFFFFF) {
        PyErr_SetString(PyExc_ValueError, "stage: a frame's payload holds 1 to 2**31 - 1 bytes");
        return nullptr;
    }
    auto* staged = static_cast<Staged*>(PyMem_Malloc(sizeof(Staged)));
    if (staged == nullptr) return PyErr_NoMemory();
    *staged = {{run_staged},
               reinterpret_cast<LogFile*>(Py_NewRef(self_obj)),
               Py_NewRef(payload),
               seq,
               Py_XNewRef(ids),
               Py_XNewRef(key),
               Py_XNewRef(number),
               Py_XNewRef(fatal),
               false};
    PyObject* capsule = PyCapsule_New(staged, ZZ_COMMIT_STEP, free_staged);
    if (capsule == nullptr) {
        Py_DECREF(self_obj);
        Py_DECREF(payload);
        Py_XDECREF(ids);
        Py_XDECREF(key);
        Py_XDECREF(number);
        Py_XDECREF(fatal);
        PyMem_Free(staged);
    }
    return capsule;
}

// The bytes of the log in [start, end), for the mover.
PyObject* LogFile_read(PyObject* self_obj, PyObject* args) {
    auto* self = reinterpret_cast<LogFile*>(self_obj);
    unsigned long long start = 0, end = 0;
    if (!PyArg_ParseTuple(args, "KK:read", &start, &end)) return nullptr;
    Locked locked(self);
    if (self->fd < 0) {
        PyErr_Format(g_journal_error, "the journal %R is closed", self->target);
        return nullptr;
    }
    if (end < start || end > self->size) {
        PyErr_SetString(PyExc_ValueError, "read: outside the log's whole frames");
        return nullptr;
    }
    Ref data = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(end - start)));
    if (!data) return nullptr;
    char* into = PyBytes_AS_STRING(data.get());
    std::uint64_t at = start;
    while (at < end) {
        ssize_t got = pread(self->fd, into + (at - start), end - at, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            set_os_error(self, "read", got < 0 ? errno : EIO);
            return nullptr;
        }
        at += static_cast<std::uint64_t>(got);
    }
    return data.release();
}

// The tables now hold the log up to `offset`, `frames` frames in all.
PyObject* LogFile_mark_moved(PyObject* self_obj, PyObject* args) {
    auto* self = reinterpret_cast<LogFile*>(self_obj);
    unsigned long long offset = 0, frames = 0;
    if (!PyArg_ParseTuple(args, "KK:mark_moved", &offset, &frames)) return nullptr;
    Locked locked(self);
    if (offset < self->moved || offset > self->size || frames > self->frames) {
        PyErr_SetString(PyExc_ValueError, "mark_moved: beyond the log");
        return nullptr;
    }
    self->moved = offset;
    self->moved_frames = frames;
    Py_CLEAR(self->waiting);
    Py_RETURN_NONE;
}

// Starts generation `generation`: a new file holding the frames the tables
// do not hold yet, which must hold the old one up to `moved`.
PyObject* LogFile_rotate(PyObject* self_obj, PyObject* args) {
    auto* self = reinterpret_cast<LogFile*>(self_obj);
    unsigned long long generation = 0;
    if (!PyArg_ParseTuple(args, "K:rotate", &generation)) return nullptr;
    Locked locked(self);
    if (!refuse_unless_writable(self)) return nullptr;
    const std::size_t length = self->size - self->moved;
    Ref carried = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length)));
    if (!carried) return nullptr;
    char* into = PyBytes_AS_STRING(carried.get());
    for (std::size_t at = 0; at < length;) {
        ssize_t got = pread(self->fd, into + at, length - at, static_cast<off_t>(self->moved + at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            set_os_error(self, "read", got < 0 ? errno : EIO);
            return nullptr;
        }
        at += static_cast<std::size_t>(got);
    }
    int fd = make_log(self, generation, self->moved, into, length);
    if (fd < 0) return nullptr;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        // Renamed in already: the old descriptor is no longer the log.
        Ref text = Ref::steal(PyUnicode_FromFormat("its log could not be opened again ([Errno %d] %s)", errno,
                                                   strerror(errno)));
        if (text) set_failure(self, text.get());
        close(fd);
        set_os_error(self, "write to", errno);
        return nullptr;
    }
    close(self->fd);
    self->fd = fd;
    self->log_identity = {status.st_dev, status.st_ino};
    self->generation = generation;
    self->size = kHeaderSize + length;
    self->moved = kHeaderSize;
    self->frames -= self->moved_frames;
    self->moved_frames = 0;
    Py_RETURN_NONE;
}

// JournalError unless both files are still the journal's (then it fails).
PyObject* LogFile_check(PyObject* self_obj, PyObject*) {
    auto* self = reinterpret_cast<LogFile*>(self_obj);
    Locked locked(self);
    if (!refuse_unless_writable(self)) return nullptr;
    if (!files_are_ours(self)) {
        if (!set_failure_text(self, kLost)) return nullptr;
        PyErr_Format(g_journal_error, "cannot write to the journal %R: %s", self->target, kLost);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// A text field of the log set under its lock; `keep` leaves one already set.
PyObject* set_text(PyObject* self_obj, PyObject* why, PyObject* LogFile::*field, bool keep, const char* what) {
    auto* self = reinterpret_cast<LogFile*>(self_obj);
    if (!PyUnicode_Check(why)) {
        PyErr_Format(PyExc_TypeError, "%s: a str", what);
        return nullptr;
    }
    Locked locked(self);
    if (!keep || self->*field == nullptr) Py_XSETREF(self->*field, Py_NewRef(why));
    Py_RETURN_NONE;
}

// Turns the log failed: every later change is refused with `why`.
PyObject* LogFile_fail(PyObject* self, PyObject* why) { return set_text(self, why, &LogFile::failure, true, "fail"); }

// Why the mover could not take the waiting frames in (named past the bound).
PyObject* LogFile_note_waiting(PyObject* self, PyObject* why) {
    return set_text(self, why, &LogFile::waiting, false, "note_waiting");
}

// Sets the last sequence number, after the tables took changes directly.
PyObject* LogFile_advance(PyObject* self_obj, PyObject* arg) {
    auto* self = reinterpret_cast<LogFile*>(self_obj);
    unsigned long long seq = PyLong_AsUnsignedLongLong(arg);
    if (seq == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    Locked locked(self);
    if (seq < self->seq) {
        PyErr_SetString(PyExc_ValueError, "advance: sequence numbers only grow");
        return nullptr;
    }
    self->seq = seq;
    Py_RETURN_NONE;
}

PyObject* LogFile_close(PyObject* self_obj, PyObject*) {
    auto* self = reinterpret_cast<LogFile*>(self_obj);
    if (getpid() != self->pid) {
        // A forked child's copy: its descriptor goes, the parent's log stays untouched.
        if (self->fd >= 0) close(self->fd);
        self->fd = -1;
        Py_RETURN_NONE;
    }
    Locked locked(self);
    if (self->fd >= 0) close(self->fd);
    self->fd = -1;
    Py_RETURN_NONE;
}

PyObject* get_u64(std::uint64_t LogFile::*field, PyObject* self_obj) {
    auto* self = reinterpret_cast<LogFile*>(self_obj);
    return PyLong_FromUnsignedLongLong(self->*field);
}

PyObject* LogFile_size(PyObject* s, void*) { return get_u64(&LogFile::size, s); }
PyObject* LogFile_moved(PyObject* s, void*) { return get_u64(&LogFile::moved, s); }
PyObject* LogFile_seq(PyObject* s, void*) { return get_u64(&LogFile::seq, s); }
PyObject* LogFile_generation(PyObject* s, void*) { return get_u64(&LogFile::generation, s); }
PyObject* LogFile_frames(PyObject* s, void*) { return get_u64(&LogFile::frames, s); }
PyObject* LogFile_moved_frames(PyObject* s, void*) { return get_u64(&LogFile::moved_frames, s); }
PyObject* LogFile_max_pending(PyObject* s, void*) { return get_u64(&LogFile::max_pending, s); }

int LogFile_set_max_pending(PyObject* s, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "max_pending cannot be deleted");
        return -1;
    }
    unsigned long long bound = PyLong_AsUnsignedLongLong(value);
    if (bound == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
    reinterpret_cast<LogFile*>(s)->max_pending = bound;
    return 0;
}

PyObject* LogFile_pending(PyObject* s, void*) {
    auto* self = reinterpret_cast<LogFile*>(s);
    return PyLong_FromUnsignedLongLong(self->frames - self->moved_frames);
}

PyObject* LogFile_failure(PyObject* s, void*) {
    auto* self = reinterpret_cast<LogFile*>(s);
    return Py_NewRef(self->failure != nullptr ? self->failure : Py_None);
}

PyObject* LogFile_path(PyObject* s, void*) {
    auto* self = reinterpret_cast<LogFile*>(s);
    return PyUnicode_DecodeFSDefault(bytes_of(self->log_path));
}

PyMethodDef kMethods[] = {
    {"stage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(LogFile_stage)), METH_VARARGS | METH_KEYWORDS,
     "stage($self, payload, seq, *, ids=None, key=None, number=None, fatal=None)\n--\n\n"
     "A commit step that appends the frame of change `seq` (ids[key] = number with it; a failure of a `fatal` "
     "change turns the log failed)."},
    {"read", LogFile_read, METH_VARARGS, "read($self, start, end, /)\n--\n\nThe log's bytes in [start, end)."},
    {"mark_moved", LogFile_mark_moved, METH_VARARGS,
     "mark_moved($self, offset, frames, /)\n--\n\nThe tables hold the log up to offset, frames frames in all."},
    {"rotate", LogFile_rotate, METH_VARARGS,
     "rotate($self, generation, /)\n--\n\nA new log of the generation, holding what the tables do not."},
    {"check", LogFile_check, METH_NOARGS, "check($self, /)\n--\n\nJournalError unless the files are the journal's."},
    {"fail", LogFile_fail, METH_O, "fail($self, why, /)\n--\n\nRefuse every later change."},
    {"note_waiting", LogFile_note_waiting, METH_O,
     "note_waiting($self, why, /)\n--\n\nWhy the mover could not take the waiting frames in."},
    {"advance", LogFile_advance, METH_O, "advance($self, seq, /)\n--\n\nThe last sequence number is seq."},
    {"close", LogFile_close, METH_NOARGS, "close($self, /)\n--\n\nClose the log's descriptor."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"size", LogFile_size, nullptr, "The end of the last whole frame.", nullptr},
    {"moved", LogFile_moved, nullptr, "The offset up to which the tables hold the log.", nullptr},
    {"seq", LogFile_seq, nullptr, "The last sequence number written.", nullptr},
    {"generation", LogFile_generation, nullptr, "The log's generation.", nullptr},
    {"frames", LogFile_frames, nullptr, "Frames written to this log.", nullptr},
    {"moved_frames", LogFile_moved_frames, nullptr, "Frames of this log the tables hold.", nullptr},
    {"pending", LogFile_pending, nullptr, "Frames the tables do not hold yet.", nullptr},
    {"max_pending", LogFile_max_pending, LogFile_set_max_pending,
     "Bytes waiting for the tables beyond which changes are refused.", nullptr},
    {"failure", LogFile_failure, nullptr, "Why every later change is refused, or None.", nullptr},
    {"path", LogFile_path, nullptr, "The log's path.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(LogFile_new)},
    {Py_tp_init, reinterpret_cast<void*>(LogFile_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(LogFile_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>("LogFile(target, db_path, log_path, *, durable, generation, base, seq, max_pending)"
                                  "\n--\n\nThe writer's end of a journal's log: a new log file of the generation, "
                                  "whose previous generation the tables hold up to base.")},
    {0, nullptr},
};

PyType_Spec kSpec = {"brevant.zezuvo_journal._native.LogFile", sizeof(LogFile), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

bool add_log_file(PyObject* module) {
    Ref type = Ref::steal(PyType_FromSpec(&kSpec));
    return type && PyModule_AddObjectRef(module, "LogFile", type.get()) == 0 &&
           PyModule_AddIntConstant(module, "HEADER_SIZE", kHeaderSize) == 0;
}

}  // namespace zz::journal
