// LogFile: the writer's end of the journal's log.
//
// A journaled change is one frame appended with one write(2) before its call
// returns.  The Python side encodes the frame and stages it (LogFile.stage);
// the change feed runs the staged write as a commit step (commit_step.h).
// Events of the common kind (a float profit, a naive or fixed-offset stamp,
// no metadata) skip Python altogether: the feed hands them to the log's
// event sink (event_sink.h), which encodes the same frame here.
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
#include <datetime.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "commit_step.h"
#include "crc32.hpp"
#include "event_sink.h"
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

// Appends the frame of change `seq`, entering ids[key] = number with it when
// `ids` is given; false with the error set when refused or not written.  The
// caller holds the lock of a writable log.
bool commit_frame(LogFile* log, const char* payload, std::size_t length, std::uint64_t seq, PyObject* ids,
                  PyObject* key, PyObject* number) {
    if (seq != log->seq + 1) {
        PyErr_Format(g_journal_error, "cannot write to the journal %R: a change was staged out of order",
                     log->target);
        return false;
    }
    if (log->size - log->moved > log->max_pending) {
        PyErr_Format(g_journal_error,
                     "the journal %R holds %llu bytes of changes that its tables have not taken in, past its bound of "
                     "%llu bytes (%V)",
                     log->target, static_cast<unsigned long long>(log->size - log->moved),
                     static_cast<unsigned long long>(log->max_pending), log->waiting, "the mover has stalled");
        return false;
    }
    if (!files_are_ours(log)) {
        if (set_failure_text(log, kLost)) {
            PyErr_Format(g_journal_error, "cannot write to the journal %R: %s", log->target, kLost);
        }
        return false;
    }
    if (ids != nullptr && PyDict_SetItem(ids, key, number) != 0) return false;
    unsigned char head[kFrameHead];
    put_u32(head, static_cast<std::uint32_t>(length));
    put_u32(head + 4, crc32(reinterpret_cast<const unsigned char*>(payload), length));
    if (write_frame(log, head, payload, length)) {
        log->seq = seq;
        return true;
    }
    if (ids != nullptr) {
        // Exact str tuples: deleting runs no Python code.
        Ref error = take_pending();
        if (PyDict_DelItem(ids, key) != 0) PyErr_Clear();
        restore(std::move(error));
    }
    return false;
}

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
    const bool done = commit_frame(log, bytes_of(staged->payload),
                                   static_cast<std::size_t>(PyBytes_GET_SIZE(staged->payload)), staged->seq,
                                   staged->ids, staged->key, staged->number);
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

// ---- the event sink: events the change feed hands over natively -----------

PyTypeObject* g_timezone_type = nullptr;  // datetime.timezone

// The frame's layouts, as _sqlite.py packs them (little-endian, no padding).
constexpr std::size_t kInstanceHead = 13;  // tag, id, lengths of the template and the name
constexpr std::size_t kEventHead = 24;     // tag, seq, instance, profit, win, length of ts
constexpr std::size_t kSinkRoom = 4096;    // longer frames take the Python path, which measures them

struct Sink {
    ZzEventSink base;
    LogFile* log;
    PyObject* ids;       // dict: the store's instance numbers, which its Python path uses too
    PyObject* state;     // dict: the sink takes events only while state[open_key] is True
    PyObject* open_key;  // str
    PyObject* absent;    // tuple of (dict, str): and while no dict holds its key (a method replaced)
    std::uint64_t max_length;  // the longest row the tables hold
    PyObject* stamps;  // null, or (dict, str): the stamps' rule, dict[str] True for aware, False for naive
};

bool takes_events(const Sink* sink) {
    PyObject* open = PyDict_GetItemWithError(sink->state, sink->open_key);
    if (open != Py_True) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sink->absent); ++i) {
        PyObject* pair = PyTuple_GET_ITEM(sink->absent, i);
        if (PyDict_GetItemWithError(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) != nullptr) return false;
    }
    return !PyErr_Occurred();
}

// Under a rule, only stamps of its kind: the Python path refuses the others,
// and takes every stamp while no rule is set.
bool stamp_of_the_rule(const Sink* sink, PyObject* stamp) {
    if (sink->stamps == nullptr) return true;
    PyObject* rule = PyDict_GetItemWithError(PyTuple_GET_ITEM(sink->stamps, 0), PyTuple_GET_ITEM(sink->stamps, 1));
    return rule == (PyDateTime_DATE_GET_TZINFO(stamp) != Py_None ? Py_True : Py_False);
}

bool ascii_text(PyObject* text) { return PyUnicode_CheckExact(text) && PyUnicode_IS_ASCII(text); }

// Writes datetime.isoformat(stamp) for an exact datetime, naive or with a
// fixed-offset zone: its length, 0 for any other stamp, -1 with an error set.
Py_ssize_t stamp_text(PyObject* stamp, char* out, std::size_t room) {
    if (!PyDateTime_CheckExact(stamp)) return 0;
    PyObject* zone = PyDateTime_DATE_GET_TZINFO(stamp);
    if (zone == Py_None) {
        int n = std::snprintf(out, room, "%04d-%02d-%02dT%02d:%02d:%02d", PyDateTime_GET_YEAR(stamp),
                              PyDateTime_GET_MONTH(stamp), PyDateTime_GET_DAY(stamp), PyDateTime_DATE_GET_HOUR(stamp),
                              PyDateTime_DATE_GET_MINUTE(stamp), PyDateTime_DATE_GET_SECOND(stamp));
        const int micro = PyDateTime_DATE_GET_MICROSECOND(stamp);
        if (micro != 0 && n > 0 && static_cast<std::size_t>(n) < room) {
            n += std::snprintf(out + n, room - static_cast<std::size_t>(n), ".%06d", micro);
        }
        return n > 0 && static_cast<std::size_t>(n) < room ? n : 0;
    }
    if (Py_TYPE(zone) != g_timezone_type) return 0;  // a zone of Python code
    // The host's own method: a fixed-offset zone answers natively.
    Ref text = Ref::steal(PyObject_CallMethod(stamp, "isoformat", nullptr));
    if (!text) return -1;
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &length);
    if (utf8 == nullptr) return -1;
    if (static_cast<std::size_t>(length) >= room) return 0;
    std::memcpy(out, utf8, static_cast<std::size_t>(length));
    return length;
}

int sink_record(ZzEventSink* base, PyObject* template_name, PyObject* name, PyObject* stamp, PyObject* profit,
                PyObject* win, PyObject* metadata) {
    auto* sink = reinterpret_cast<Sink*>(base);
    LogFile* log = sink->log;
    // Anything else the observer's Python path journals, or refuses in its own words.
    if (!PyFloat_CheckExact(profit) || !PyBool_Check(win) || !PyDict_CheckExact(metadata) ||
        PyDict_GET_SIZE(metadata) != 0 || !ascii_text(template_name) || !ascii_text(name) || getpid() != log->pid) {
        return 1;
    }
    if (!takes_events(sink)) return PyErr_Occurred() ? -1 : 1;
    char stamp_buffer[80];
    const Py_ssize_t stamp_length = stamp_text(stamp, stamp_buffer, sizeof stamp_buffer);
    if (stamp_length <= 0) return stamp_length < 0 ? -1 : 1;
    if (!stamp_of_the_rule(sink, stamp)) return PyErr_Occurred() ? -1 : 1;
    Ref key = Ref::steal(PyTuple_Pack(2, template_name, name));
    if (!key) return -1;
    Locked locked(log);
    if (log->fd < 0 || log->failure != nullptr) return 1;
    PyObject* found = PyDict_GetItemWithError(sink->ids, key.get());
    if (found == nullptr && PyErr_Occurred()) return -1;
    if (found != nullptr && !PyLong_CheckExact(found)) return 1;
    const unsigned long long number =
        found != nullptr ? PyLong_AsUnsignedLongLong(found) : static_cast<unsigned long long>(PyDict_GET_SIZE(sink->ids)) + 1;
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
    if (number > 0xFFFFFFFFull) return 1;
    const auto template_length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(template_name));
    const auto name_length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(name));
    // A new instance's names with a NUL: the Python path, which refuses them where the tables cannot keep them.
    if (found == nullptr && (std::memchr(PyUnicode_DATA(template_name), 0, template_length) != nullptr ||
                             std::memchr(PyUnicode_DATA(name), 0, name_length) != nullptr)) {
        return 1;
    }
    const std::size_t instance_length = found != nullptr ? 0 : kInstanceHead + template_length + name_length;
    const std::size_t length = instance_length + kEventHead + static_cast<std::size_t>(stamp_length);
    if (length > kSinkRoom || length + 64 > sink->max_length) return 1;
    unsigned char payload[kSinkRoom];
    unsigned char* at = payload;
    Ref number_object;
    if (found == nullptr) {
        number_object = Ref::steal(PyLong_FromUnsignedLongLong(number));
        if (!number_object) return -1;
        *at++ = 'I';
        put_u32(at, static_cast<std::uint32_t>(number));
        put_u32(at + 4, static_cast<std::uint32_t>(template_length));
        put_u32(at + 8, static_cast<std::uint32_t>(name_length));
        at += 12;
        std::memcpy(at, PyUnicode_DATA(template_name), template_length);
        at += template_length;
        std::memcpy(at, PyUnicode_DATA(name), name_length);
        at += name_length;
    }
    const std::uint64_t seq = log->seq + 1;
    std::uint64_t profit_bits;
    const double value = PyFloat_AS_DOUBLE(profit);
    std::memcpy(&profit_bits, &value, sizeof value);
    *at++ = 'E';
    put_u64(at, seq);
    put_u32(at + 8, static_cast<std::uint32_t>(number));
    put_u64(at + 12, profit_bits);
    at[20] = win == Py_True ? 1 : 0;
    at[21] = static_cast<unsigned char>(stamp_length);
    at[22] = static_cast<unsigned char>(stamp_length >> 8);
    at += 23;
    std::memcpy(at, stamp_buffer, static_cast<std::size_t>(stamp_length));
    if (!commit_frame(log, reinterpret_cast<const char*>(payload), length, seq,
                      found != nullptr ? nullptr : sink->ids, key.get(), number_object.get())) {
        return -1;
    }
    return 0;
}

void free_sink(PyObject* capsule) {
    auto* sink = static_cast<Sink*>(PyCapsule_GetPointer(capsule, ZZ_EVENT_SINK));
    if (sink == nullptr) return;
    Py_DECREF(reinterpret_cast<PyObject*>(sink->log));
    Py_DECREF(sink->ids);
    Py_DECREF(sink->state);
    Py_DECREF(sink->open_key);
    Py_DECREF(sink->absent);
    Py_XDECREF(sink->stamps);
    PyMem_Free(sink);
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

// The log's event sink for the change feed (see Sink).
PyObject* LogFile_event_sink(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"ids", "state", "open_key", "absent", "max_length", "stamps", nullptr};
    PyObject* ids = nullptr;
    PyObject* state = nullptr;
    PyObject* open_key = nullptr;
    PyObject* absent = nullptr;
    unsigned long long max_length = 0;
    PyObject* stamps = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O!UO!K|$O:event_sink", const_cast<char**>(keywords),
                                     &PyDict_Type, &ids, &PyDict_Type, &state, &open_key, &PyTuple_Type, &absent,
                                     &max_length, &stamps)) {
        return nullptr;
    }
    if (stamps == Py_None) stamps = nullptr;
    bool exact = PyDict_CheckExact(ids) && PyDict_CheckExact(state) && PyUnicode_CheckExact(open_key) &&
                 PyTuple_CheckExact(absent);
    for (Py_ssize_t i = 0; exact && i < PyTuple_GET_SIZE(absent); ++i) {
        PyObject* pair = PyTuple_GET_ITEM(absent, i);
        exact = PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2 && PyDict_CheckExact(PyTuple_GET_ITEM(pair, 0)) &&
                PyUnicode_CheckExact(PyTuple_GET_ITEM(pair, 1));
    }
    exact = exact && (stamps == nullptr || (PyTuple_CheckExact(stamps) && PyTuple_GET_SIZE(stamps) == 2 &&
                                            PyDict_CheckExact(PyTuple_GET_ITEM(stamps, 0)) &&
                                            PyUnicode_CheckExact(PyTuple_GET_ITEM(stamps, 1))));
    if (!exact) {
        // Lookups in anything else could run Python code.
        PyErr_SetString(PyExc_TypeError,
                        "event_sink: exact dicts, a str, and tuples of (dict, str) pairs (stamps: one pair or None)");
        return nullptr;
    }
    auto* sink = static_cast<Sink*>(PyMem_Malloc(sizeof(Sink)));
    if (sink == nullptr) return PyErr_NoMemory();
    *sink = {{sink_record},
             reinterpret_cast<LogFile*>(Py_NewRef(self_obj)),
             Py_NewRef(ids),
             Py_NewRef(state),
             Py_NewRef(open_key),
             Py_NewRef(absent),
             max_length,
             Py_XNewRef(stamps)};
    PyObject* capsule = PyCapsule_New(sink, ZZ_EVENT_SINK, free_sink);
    if (capsule == nullptr) {
        Py_DECREF(self_obj);
        Py_DECREF(ids);
        Py_DECREF(state);
        Py_DECREF(open_key);
        Py_DECREF(absent);
        Py_XDECREF(stamps);
        PyMem_Free(sink);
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
    {"event_sink", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(LogFile_event_sink)),
     METH_VARARGS | METH_KEYWORDS,
     "event_sink($self, ids, state, open_key, absent, max_length, *, stamps=None)\n--\n\n"
     "The change feed's event sink appending events natively (ids: the instance numbers shared with stage); "
     "it takes events while state[open_key] is True and no (dict, key) of absent is there, and under a stamps "
     "rule (dict, key) only stamps of its kind (dict[key] True: aware, False: naive), and leaves the rest to "
     "the observer."},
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
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) return false;
    g_timezone_type = Py_TYPE(PyDateTime_TimeZone_UTC);
    Ref type = Ref::steal(PyType_FromSpec(&kSpec));
    return type && PyModule_AddObjectRef(module, "LogFile", type.get()) == 0 &&
           PyModule_AddIntConstant(module, "HEADER_SIZE", kHeaderSize) == 0;
}

}  // namespace zz::journal
