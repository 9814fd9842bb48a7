// Restore's bulk read: a journal file's events stepped and made into records
// natively, through the SQLite library of sqlite_library.hpp.  Where there is
// none, read_events answers None and the caller reads rows through sqlite3.
#include <Python.h>
#include <datetime.h>
#include <structmember.h>

#include <cstdint>
#include <cstring>

#include "native.hpp"
#include "ref.hpp"
#include "sqlite_library.hpp"

namespace zz::journal {
namespace {

using namespace sqlite;

// ---- a row's values as the records hold them

PyObject* stored_profit(const SqliteApi& api, sqlite3_stmt* row) {
    // The profit column comes in one of three storage classes: NULL for not-a-number, an 8-byte
    // BLOB for -0.0, and otherwise a number that SQLite hands back as a double.
    switch (api.column_type(row, 0)) {
        case kNull:
            return PyFloat_FromDouble(Py_NAN);  // not-a-number is stored as NULL
        case kBlob: {  // the 8 big-endian bytes of -0.0, which REAL does not keep
            const auto* bytes = static_cast<const unsigned char*>(api.column_blob(row, 0));
            const int length = api.column_bytes(row, 0);
            if (bytes == nullptr || length != 8) {
                PyErr_Format(PyExc_ValueError, "a stored profit of %d bytes", length);
                return nullptr;
            }
            std::uint64_t bits = 0;
            // The bytes are read most significant first, so 80 00 00 00 00 00 00 00 gives
            // 0x8000000000000000, the bit pattern of -0.0, which memcpy then moves into the double
            // unchanged.
            for (int i = 0; i < 8; ++i) bits = bits << 8 | bytes[i];
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return PyFloat_FromDouble(value);
        }
        default:
            return PyFloat_FromDouble(api.column_double(row, 0));
    }
}

// Returns -1 at the first non-digit, so callers can check many fields at once; with at most six
// digits the value cannot overflow an int.
int digits(const char* text, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]" as isoformat writes it, natively; any
// other text (an offset with seconds, say) through datetime.fromisoformat.
PyObject* timestamp(const char* text, int length, PyObject* fromisoformat) {
    // A fraction is taken only as exactly six digits after a dot at index 19, and an offset only
    // as exactly "+HH:MM" or "-HH:MM" after the body. So lengths 19, 25, 26 and 32 are the only
    // ones handled natively; any other length goes to fromisoformat.
    const bool fraction = length >= 26 && text[19] == '.';
    const int body = fraction ? 26 : 19;
    const bool offset = length == body + 6 && (text[body] == '+' || text[body] == '-') && text[body + 3] == ':';
    if ((length == body || offset) && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
        text[16] == ':') {
        const int year = digits(text, 4), month = digits(text + 5, 2), day = digits(text + 8, 2);
        const int hour = digits(text + 11, 2), minute = digits(text + 14, 2), second = digits(text + 17, 2);
        const int micro = fraction ? digits(text + 20, 6) : 0;
        // Each field is non-negative unless digits returned -1, so the OR of all of them is
        // negative exactly when some field held a non-digit.
        if ((year | month | day | hour | minute | second | micro) >= 0) {
            if (!offset) {
                return PyDateTimeAPI->DateTime_FromDateAndTime(year, month, day, hour, minute, second, micro,
                                                               Py_None, PyDateTimeAPI->DateTimeType);
            }
            const int oh = digits(text + body + 1, 2), om = digits(text + body + 4, 2);
            // An offset hour of 24 or more, or minutes of 60 or more, falls through to
            // fromisoformat, which then decides.
            if ((oh | om) >= 0 && oh < 24 && om < 60) {
                const int sign = text[body] == '-' ? -1 : 1;
                // The offset is built in seconds, so "-05:30" gives -(5*3600 + 30*60) = -19800.
                Ref delta = Ref::steal(PyDelta_FromDSU(0, sign * (oh * 3600 + om * 60), 0));
                Ref zone = delta ? Ref::steal(PyTimeZone_FromOffset(delta.get())) : Ref();
                if (!zone) return nullptr;
                return PyDateTimeAPI->DateTime_FromDateAndTime(year, month, day, hour, minute, second, micro,
                                                               zone.get(), PyDateTimeAPI->DateTimeType);
            }
        }
    }
    // Used when the text did not match the fast layout or a field failed to parse.
    Ref value = Ref::steal(PyUnicode_DecodeUTF8(text, length, nullptr));
    return value ? PyObject_CallOneArg(fromisoformat, value.get()) : nullptr;
}

// The record class's slots, filled directly as the core fills them: its
// generated __init__ only assigns, and costs more than the rest of a row.
struct RecordSlots {
    // Stays null when find fails, and record then calls the class instead of filling it.
    PyTypeObject* type = nullptr;
    Py_ssize_t offsets[4] = {};  // timestamp, profit, win, metadata

    // False (no error) for a class whose fields are not plain slots: then it is called.
    bool find(PyObject* record_type) {
        // Succeeds only if all four names resolve to member descriptors, and it records each one's
        // byte offset into the instance.
        if (!PyType_Check(record_type)) return false;
        static const char* const names[] = {"timestamp", "profit", "win", "metadata"};
        for (int i = 0; i < 4; ++i) {
            Ref descr = Ref::steal(PyObject_GetAttrString(record_type, names[i]));
            if (!descr || !Py_IS_TYPE(descr.get(), &PyMemberDescr_Type)) {
                PyErr_Clear();
                return false;
            }
            offsets[i] = reinterpret_cast<PyMemberDescrObject*>(descr.get())->d_member->offset;
        }
        type = reinterpret_cast<PyTypeObject*>(record_type);
        return true;
    }

    // Memory from tp_alloc is zeroed, so each slot starts empty; each one gets its own new
    // reference, while the caller keeps its references to the values.
    PyObject* make(PyObject* const (&values)[4]) const {
        PyObject* obj = type->tp_alloc(type, 0);
        if (obj == nullptr) return nullptr;
        for (int i = 0; i < 4; ++i) {
            *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offsets[i]) = Py_NewRef(values[i]);
        }
        return obj;
    }
};

// The columns follow kEvents: 0 is profit, 1 is win, 2 is ts and 3 is metadata. Win is True only
// when it is the integer 1, and a NULL metadata becomes a fresh empty dict instead of going
// through decode.
PyObject* record(const SqliteApi& api, sqlite3_stmt* row, const RecordSlots& slots, PyObject* record_type,
                 PyObject* decode, PyObject* fromisoformat) {
    const char* ts = reinterpret_cast<const char*>(api.column_text(row, 2));
    if (ts == nullptr) {
        PyErr_SetString(PyExc_ValueError, "an event without a timestamp");
        return nullptr;
    }
    Ref stamp = Ref::steal(timestamp(ts, api.column_bytes(row, 2), fromisoformat));
    if (!stamp) return nullptr;
    Ref profit = Ref::steal(stored_profit(api, row));
    if (!profit) return nullptr;
    Ref metadata;
    if (api.column_type(row, 3) == kNull) {
        metadata = Ref::steal(PyDict_New());
    } else {
        const char* text = reinterpret_cast<const char*>(api.column_text(row, 3));
        Ref value = Ref::steal(PyUnicode_DecodeUTF8(text, api.column_bytes(row, 3), nullptr));
        if (value) metadata = Ref::steal(PyObject_CallOneArg(decode, value.get()));
    }
    if (!metadata) return nullptr;
    PyObject* const values[] = {stamp.get(), profit.get(), api.column_int64(row, 1) == 1 ? Py_True : Py_False,
                                metadata.get()};
    // Either way the result holds its own references, and the Refs above drop theirs when the
    // function returns.
    return slots.type != nullptr ? slots.make(values) : PyObject_Vectorcall(record_type, values, 4, nullptr);
}

// ---- read_events

struct Connection {
    // The destructor finalizes the statement before it closes the connection, so each early return
    // in read_events releases both.
    const SqliteApi& api;
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    ~Connection() {
        if (statement != nullptr) api.finalize(statement);
        if (db != nullptr) api.close_v2(db);
    }
};

// open_v2 can fail and still leave a handle, and then errmsg gives the reason; only a null handle
// is reported as out of memory.
PyObject* failed(const Connection& connection, PyObject* target) {
    PyErr_Format(g_journal_error, "cannot read the journal %R: %s", target,
                 connection.db != nullptr ? connection.api.errmsg(connection.db) : "out of memory");
    return nullptr;
}

// Seq is selected last (column 4) so that read_events can report the first row's sequence number.
constexpr const char kEvents[] =
    "SELECT profit, win, ts, metadata, seq FROM events WHERE instance = ? AND seq > ? ORDER BY seq";

PyObject* read_events(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"uri", "target", "wanted", "record_type", "decode", "fromisoformat", nullptr};
    const char* uri;
    PyObject *target, *wanted, *record_type, *decode, *fromisoformat;
    // uri arrives as UTF-8 text, target must be a str and wanted must be a list; the other three
    // are passed on as they are.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sUO!OOO:read_events", const_cast<char**>(keywords), &uri,
                                     &target, &PyList_Type, &wanted, &record_type, &decode, &fromisoformat)) {
        return nullptr;
    }
    bool import_failed;
    const SqliteApi* api = sqlite_api(import_failed);
    // A null API with import_failed set has an error pending. Otherwise None tells the caller to
    // fall back to reading through sqlite3.
    if (api == nullptr) return import_failed ? nullptr : Py_NewRef(Py_None);
    Connection connection{*api};
    if (api->open_v2(uri, &connection.db, kOpenReadOnly | kOpenUri, nullptr) != kOk) {
        return failed(connection, target);
    }
    // Waits up to 5000 ms on a locked database before a step reports busy.
    api->busy_timeout(connection.db, 5000);
    if (api->prepare_v2(connection.db, kEvents, -1, &connection.statement, nullptr) != kOk) {
        return failed(connection, target);
    }
    RecordSlots slots;
    // The result is ignored on purpose: a failed find leaves slots.type null, and record then
    // calls record_type.
    slots.find(record_type);
    Ref found = Ref::steal(PyList_New(0));
    if (!found) return nullptr;
    // The one prepared statement is reset and both parameters are bound again for each (instance,
    // after) pair.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(wanted); ++i) {
        long long instance, after;
        if (!PyArg_ParseTuple(PyList_GET_ITEM(wanted, i), "LL:read_events", &instance, &after)) return nullptr;
        api->reset(connection.statement);
        api->bind_int64(connection.statement, 1, instance);
        api->bind_int64(connection.statement, 2, after);
        Ref records = Ref::steal(PyList_New(0));
        if (!records) return nullptr;
        // Stays 0 when there are no rows. For example, wanted [(3, 10)] with events 11 and 12
        // gives (11, [r11, r12]), and with none it gives (0, []).
        long long first = 0;
        int step;
        while ((step = api->step(connection.statement)) == kRow) {
            if (first == 0) first = api->column_int64(connection.statement, 4);
            Ref one = Ref::steal(record(*api, connection.statement, slots, record_type, decode, fromisoformat));
            if (!one || PyList_Append(records.get(), one.get()) != 0) return nullptr;
        }
        // Any result other than kDone, such as busy or a corrupt database, becomes a journal error
        // carrying SQLite's message.
        if (step != kDone) return failed(connection, target);
        Ref pair = Ref::steal(Py_BuildValue("(LO)", first, records.get()));
        if (!pair || PyList_Append(found.get(), pair.get()) != 0) return nullptr;
    }
    return found.release();
}

// The function pointer goes through void(*)() because read_events takes keyword arguments and so
// does not match the PyCFunction signature.
PyMethodDef kFunctions[] = {
    {"read_events", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_events)),
     METH_VARARGS | METH_KEYWORDS,
     "read_events(uri, target, wanted, record_type, decode, fromisoformat)\n--\n\n"
     "For each (instance, after_seq) of wanted, (the first event's seq or 0, that instance's events after the\n"
     "sequence number as records in order); None when no SQLite library is loaded to read with."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// PyDateTime_IMPORT sets up the PyDateTimeAPI that timestamp relies on. The result is false if
// that API cannot be loaded or the function cannot be added.
bool add_event_reader(PyObject* module) {
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr && PyModule_AddFunctions(module, kFunctions) == 0;
}

}  // namespace zz::journal
