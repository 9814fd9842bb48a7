// The mover's native path: a batch of the log's frames taken into the tables,
// with the log's state, in one transaction, without the interpreter lock, so
// that a recording thread never waits for the mover.  It takes instance and
// event frames from the front of the batch; a change frame, or anything it
// does not vouch for (a damaged frame), ends its part, and the Python path
// takes the rest, reporting damage as it always has.
#include <Python.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crc32.hpp"
#include "native.hpp"
#include "ref.hpp"
#include "sqlite_library.hpp"

namespace zz::journal {
namespace {

using namespace sqlite;

// A frame is a 4-byte little-endian payload length, a 4-byte CRC-32 of the payload, then the
// payload.
constexpr std::size_t kFrameHead = 8;      // length, CRC-32
// Instance head: 'I' at 0, id at 1–4, template length at 5–8, name length at 9–12.
constexpr std::size_t kInstanceHead = 13;  // tag, id, lengths of the template and the name
// Event head: 'E' at 0, seq at 1–8, instance at 9–12, profit bits at 13–20, win at 21, timestamp
// length at 22–23.
constexpr std::size_t kEventHead = 24;     // tag, seq, instance, profit, win, length of ts

// Reads `bytes` bytes as an unsigned little-endian number, starting from the last byte; for
// example 34 12 with bytes = 2 gives 0x1234.
std::uint64_t get_le(const unsigned char* at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | at[i];
    return v;
}

// Strict UTF-8, as Python's decode() reads it (no surrogates, no overlongs).
bool valid_utf8(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int more;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) more = 1, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) more = 2, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) more = 3, cp = c & 0x07;
        else return false;
        // The whole sequence must fit: with 3 continuation bytes at index i, the last one is at
        // i+3, which must be below n.
        if (i + static_cast<std::size_t>(more) >= n) return false;
        for (int k = 1; k <= more; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        // Rejects overlong forms by the least code point each length may carry, for example C0 80
        // decodes to 0, below 0x80. It also rejects values above U+10FFFF and surrogates. E2 82 AC
        // gives 0x20AC and passes.
        static const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

// Points into the caller's buffer without copying, so it is valid only while that buffer lives.
struct Text {
    const char* at;
    int length;
};

// One frame's rows, read from its payload; false for a payload this path does
// not take (a change, or one that does not read as a writer makes it).
struct Rows {
    bool has_instance = false;
    std::int64_t key = 0;
    Text template_name{}, name{};
    bool has_event = false;
    std::int64_t seq = 0, instance = 0;
    double profit = 0;
    bool win = false;
    Text ts{}, metadata{};

    // An instance part is optional, but an event must follow it. A payload that starts with
    // neither 'I' nor 'E' (a change) returns false, and so does one whose lengths overrun n.
    bool read(const unsigned char* p, std::size_t n) {
        if (n >= 1 && p[0] == 'I') {
            if (n < kInstanceHead) return false;
            // t and m are each at most 32 bits, so their sum cannot wrap a 64-bit size_t before
            // the bounds check.
            const std::size_t t = get_le(p + 5, 4), m = get_le(p + 9, 4);
            if (t + m > n - kInstanceHead || !valid_utf8(p + kInstanceHead, t) ||
                !valid_utf8(p + kInstanceHead + t, m)) {
                return false;
            }
            has_instance = true;
            key = static_cast<std::int64_t>(get_le(p + 1, 4));
            template_name = {reinterpret_cast<const char*>(p + kInstanceHead), static_cast<int>(t)};
            name = {reinterpret_cast<const char*>(p + kInstanceHead + t), static_cast<int>(m)};
            p += kInstanceHead + t + m;
            n -= kInstanceHead + t + m;
        }
        if (n < kEventHead || p[0] != 'E') return false;
        const std::size_t length = get_le(p + 22, 2);
        // The timestamp and metadata are checked as one UTF-8 run, because the metadata takes
        // every byte after the timestamp.
        if (length > n - kEventHead || !valid_utf8(p + kEventHead, n - kEventHead)) return false;
        has_event = true;
        seq = static_cast<std::int64_t>(get_le(p + 1, 8));
        instance = static_cast<std::int64_t>(get_le(p + 9, 4));
        // The 8 little-endian bytes are copied bit for bit into a double, so NaN and -0.0 come
        // through unchanged.
        const std::uint64_t bits = get_le(p + 13, 8);
        std::memcpy(&profit, &bits, sizeof profit);
        win = p[21] != 0;
        ts = {reinterpret_cast<const char*>(p + kEventHead), static_cast<int>(length)};
        metadata = {reinterpret_cast<const char*>(p + kEventHead + length), static_cast<int>(n - kEventHead - length)};
        return true;
    }
};

struct TableWriter {
    PyObject_HEAD
    const SqliteApi* api;
    sqlite3* db;
    sqlite3_stmt* insert_instance;
    sqlite3_stmt* insert_event;
    sqlite3_stmt* set_state;
    // Set to getpid() in init; it stays 0 from tp_alloc for an object that was never initialised.
    pid_t owner;  // a forked child never closes what its parent writes with
    // True while write runs without the interpreter lock, so another thread's write or close on
    // the same object is refused.
    bool busy;
};

// The outcome of a batch, made while the interpreter lock is released.
struct Outcome {
    // Bytes taken from the front of data, and 0 whenever the transaction did not commit.
    std::size_t consumed = 0;
    std::size_t frames = 0;
    int code = kOk;
    std::string message;
};

// Steps once and always resets, so the statement can be bound again. Only SQLITE_DONE counts as
// success, so a returned row counts as failure.
bool step_done(const SqliteApi& api, sqlite3_stmt* statement) {
    const int result = api.step(statement);
    api.reset(statement);
    return result == kDone;
}

// A null destructor is SQLITE_STATIC: SQLite reads the text in place, so the frame bytes must
// outlive the step, which they do because write keeps data alive. The bind return codes are not
// checked; only the step's result decides.
bool insert(const TableWriter& w, const Rows& rows) {
    const SqliteApi& api = *w.api;
    if (rows.has_instance) {
        api.bind_int64(w.insert_instance, 1, rows.key);
        api.bind_text(w.insert_instance, 2, rows.template_name.at, rows.template_name.length, nullptr);
        api.bind_text(w.insert_instance, 3, rows.name.at, rows.name.length, nullptr);
        if (!step_done(api, w.insert_instance)) return false;
    }
    sqlite3_stmt* e = w.insert_event;
    api.bind_int64(e, 1, rows.seq);
    api.bind_int64(e, 2, rows.instance);
    if (std::isnan(rows.profit)) {
        api.bind_null(e, 3);  // REAL has no not-a-number
    } else if (rows.profit == 0.0 && std::signbit(rows.profit)) {
        // -0.0 is stored as this fixed 8-byte blob, so its row differs from the one for +0.0.
        static const unsigned char negative_zero[8] = {0x80, 0, 0, 0, 0, 0, 0, 0};  // REAL drops the sign
        api.bind_blob(e, 3, negative_zero, 8, nullptr);
    } else {
        api.bind_double(e, 3, rows.profit);
    }
    api.bind_int64(e, 4, rows.win ? 1 : 0);
    api.bind_text(e, 5, rows.ts.at, rows.ts.length, nullptr);
    // An empty metadata run is stored as NULL rather than ''.
    if (rows.metadata.length == 0) api.bind_null(e, 6);
    else api.bind_text(e, 6, rows.metadata.at, rows.metadata.length, nullptr);
    return step_done(api, e);
}

Outcome take(const TableWriter& w, const unsigned char* data, std::size_t size, std::uint64_t generation,
             std::uint64_t start) {
    Outcome out;
    std::vector<Rows> batch;
    std::size_t at = 0;
    // All frames are parsed before BEGIN, so a batch with nothing to take never opens a
    // transaction. Parsing stops at a zero length, a truncated frame, a CRC mismatch or a payload
    // that Rows::read refuses.
    while (at + kFrameHead <= size) {
        const std::size_t length = get_le(data + at, 4);
        if (length == 0 || length > size - at - kFrameHead) break;
        const unsigned char* payload = data + at + kFrameHead;
        if (crc32(payload, length) != get_le(data + at + 4, 4)) break;
        Rows rows;
        if (!rows.read(payload, length)) break;
        batch.push_back(rows);
        // For example, a 40-byte payload at offset 0 moves at to 48, the start of the next frame.
        at += kFrameHead + length;
    }
    // An empty batch returns 0 bytes with code kOk, leaving the whole of data to the Python path.
    if (batch.empty()) return out;
    const SqliteApi& api = *w.api;
    // IMMEDIATE takes the write lock before the inserts; a locked database waits up to the 1000 ms
    // busy timeout set in init.
    bool done = api.exec(w.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == kOk;
    for (std::size_t i = 0; done && i < batch.size(); ++i) done = insert(w, batch[i]);
    if (done) {
        api.bind_int64(w.set_state, 1, static_cast<std::int64_t>(generation));
        // The stored offset is the log position just after the last frame taken, for example start
        // 4096 plus at 48 gives 4144, all in the same transaction as the rows.
        api.bind_int64(w.set_state, 2, static_cast<std::int64_t>(start + at));
        done = step_done(api, w.set_state) && api.exec(w.db, "COMMIT", nullptr, nullptr, nullptr) == kOk;
    }
    if (!done) {
        // The code and message are read before ROLLBACK, which would replace them.
        out.code = api.extended_errcode(w.db);
        out.message = api.errmsg(w.db);
        // A nonzero autocommit means no transaction is open (BEGIN failed, or SQLite already
        // rolled back), so there is nothing to roll back.
        if (!api.get_autocommit(w.db)) api.exec(w.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return out;
    }
    out.consumed = at;
    out.frames = batch.size();
    return out;
}

// ---- the object

void close_connection(TableWriter* w) {
    // Statements are finalized before close_v2, and every pointer is nulled afterwards, so a
    // second call returns here at once.
    if (w->db == nullptr) return;
    for (sqlite3_stmt* s : {w->insert_instance, w->insert_event, w->set_state}) {
        if (s != nullptr) w->api->finalize(s);
    }
    w->api->close_v2(w->db);
    w->db = nullptr;
    w->insert_instance = w->insert_event = w->set_state = nullptr;
}

int TableWriter_init(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<TableWriter*>(self_obj);
    static const char* keywords[] = {"uri", "setup", "insert_instance", "insert_event", "set_state", nullptr};
    const char *uri, *setup, *sql_instance, *sql_event, *sql_state;
    // "s" rejects non-str arguments and strings with embedded NULs, so each SQL text can be read
    // to its terminator (length -1 below).
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sssss:TableWriter", const_cast<char**>(keywords), &uri, &setup,
                                     &sql_instance, &sql_event, &sql_state)) {
        return -1;
    }
    // Calling __init__ again on an open writer is refused rather than leaking the first
    // connection.
    if (self->db != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "TableWriter is open already");
        return -1;
    }
    bool failed;
    self->api = sqlite_api(failed);
    if (self->api == nullptr) {
        if (!failed) PyErr_SetString(PyExc_RuntimeError, "no SQLite library is loaded");
        return -1;
    }
    const SqliteApi& api = *self->api;
    const bool opened = api.open_v2(uri, &self->db, kOpenReadWrite | kOpenUri, nullptr) == kOk;
    // owner is recorded even when the open fails, so dealloc and close can still tidy up a handle
    // that open_v2 returned.
    self->owner = getpid();
    // setup goes through exec, so it may hold several statements; every step must return SQLITE_OK
    // or the writer is closed again.
    if (opened && api.busy_timeout(self->db, 1000) == kOk && api.exec(self->db, setup, nullptr, nullptr, nullptr) == kOk &&
        api.prepare_v2(self->db, sql_instance, -1, &self->insert_instance, nullptr) == kOk &&
        api.prepare_v2(self->db, sql_event, -1, &self->insert_event, nullptr) == kOk &&
        api.prepare_v2(self->db, sql_state, -1, &self->set_state, nullptr) == kOk) {
        return 0;
    }
    // errmsg is formatted before close_connection frees the handle. A null handle means open_v2
    // could not allocate one.
    PyErr_Format(g_journal_error, "cannot open the journal's tables: %s",
                 self->db != nullptr ? api.errmsg(self->db) : "out of memory");
    close_connection(self);
    return -1;
}

PyObject* TableWriter_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);  // zeroed: nothing open yet
    return self;
}

void TableWriter_dealloc(PyObject* self_obj) {
    auto* self = reinterpret_cast<TableWriter*>(self_obj);
    // In a forked child owner differs, so the parent's connection and statements are left alone.
    if (self->owner == getpid()) close_connection(self);
    PyTypeObject* type = Py_TYPE(self_obj);
    type->tp_free(self_obj);
    // Instances of a heap type hold a reference to it, dropped only after the memory is freed.
    Py_DECREF(type);
}

PyObject* TableWriter_write(PyObject* self_obj, PyObject* args) {
    auto* self = reinterpret_cast<TableWriter*>(self_obj);
    PyObject* data;
    unsigned long long generation, start;
    if (!PyArg_ParseTuple(args, "SKK:write", &data, &generation, &start)) return nullptr;
    // A second write while take runs, a closed writer, or a call from a forked child is refused
    // before busy is set.
    if (self->db == nullptr || self->busy || self->owner != getpid()) {
        PyErr_SetString(PyExc_RuntimeError, "the journal's table writer is closed, busy or another process's");
        return nullptr;
    }
    self->busy = true;
    Ref keep = Ref::borrow(data);  // the bytes stay while the lock is released
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data));
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data));
    Outcome out;
    // take uses no Python API, only the SQLite handle and the bytes buffer, so it can run without
    // the interpreter lock.
    Py_BEGIN_ALLOW_THREADS
    out = take(*self, bytes, size, generation, start);
    Py_END_ALLOW_THREADS
    self->busy = false;
    // The message is '' on success; code is 0 or SQLite's extended error code.
    return Py_BuildValue("(nnis)", static_cast<Py_ssize_t>(out.consumed), static_cast<Py_ssize_t>(out.frames),
                         out.code, out.message.c_str());
}

PyObject* TableWriter_close(PyObject* self_obj, PyObject*) {
    auto* self = reinterpret_cast<TableWriter*>(self_obj);
    // Closing while take runs would finalize statements in use, so it is refused; otherwise
    // repeated close calls do nothing.
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the journal's table writer is busy");
        return nullptr;
    }
    if (self->owner == getpid()) close_connection(self);
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"write", TableWriter_write, METH_VARARGS,
     "write($self, data, generation, start, /)\n--\n\n"
     "Takes the instance and event frames at the front of data (the log's bytes from offset start) into the\n"
     "tables with the log's state, in one transaction: (bytes taken, frames taken, SQLite's error code or 0,\n"
     "its message)."},
    {"close", TableWriter_close, METH_NOARGS, "close($self, /)\n--\n\nClose the connection (not in a forked child)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(TableWriter_new)},
    {Py_tp_init, reinterpret_cast<void*>(TableWriter_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(TableWriter_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("TableWriter(uri, setup, insert_instance, insert_event, set_state)\n--\n\n"
                                  "The mover's connection to a journal's tables, through the SQLite library that "
                                  "sqlite3 loaded.")},
    {0, nullptr},
};

// There is no BASETYPE flag, so the type cannot be subclassed, and it is created as a heap type by
// PyType_FromSpec.
PyType_Spec kSpec = {"brevant.zezuvo_journal._native.TableWriter", sizeof(TableWriter), 0, Py_TPFLAGS_DEFAULT,
                     kSlots};

}  // namespace

bool add_table_writer(PyObject* module) {
    // The module takes its own reference, and the local one goes when type leaves scope.
    Ref type = Ref::steal(PyType_FromSpec(&kSpec));
    return type && PyModule_AddObjectRef(module, "TableWriter", type.get()) == 0;
}

}  // namespace zz::journal
