// The SQLite library that the host's sqlite3 module has loaded, reached
// natively: found among the process's loaded objects and never linked, so the
// wheel needs nothing of the host that sqlite3 does not, and every connection
// of the process shares one library (and so its file locks).
#pragma once
#include <cstdint>

namespace zz::journal {

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {
constexpr int kOk = 0, kRow = 100, kDone = 101;
constexpr int kOpenReadOnly = 0x1, kOpenReadWrite = 0x2, kOpenUri = 0x40;
constexpr int kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5;
}  // namespace sqlite

// The entry points used, with SQLite's stable C signatures.
struct SqliteApi {
    int (*open_v2)(const char*, sqlite3**, int, const char*);
    int (*close_v2)(sqlite3*);
    int (*busy_timeout)(sqlite3*, int);
    const char* (*errmsg)(sqlite3*);
    int (*extended_errcode)(sqlite3*);
    int (*exec)(sqlite3*, const char*, void*, void*, char**);
    int (*get_autocommit)(sqlite3*);
    int (*prepare_v2)(sqlite3*, const char*, int, sqlite3_stmt**, const char**);
    int (*bind_int64)(sqlite3_stmt*, int, std::int64_t);
    int (*bind_double)(sqlite3_stmt*, int, double);
    int (*bind_text)(sqlite3_stmt*, int, const char*, int, void (*)(void*));
    int (*bind_blob)(sqlite3_stmt*, int, const void*, int, void (*)(void*));
    int (*bind_null)(sqlite3_stmt*, int);
    int (*reset)(sqlite3_stmt*);
    int (*step)(sqlite3_stmt*);
    int (*column_type)(sqlite3_stmt*, int);
    double (*column_double)(sqlite3_stmt*, int);
    std::int64_t (*column_int64)(sqlite3_stmt*, int);
    const unsigned char* (*column_text)(sqlite3_stmt*, int);
    const void* (*column_blob)(sqlite3_stmt*, int);
    int (*column_bytes)(sqlite3_stmt*, int);
    int (*finalize)(sqlite3_stmt*);
};

// The library's API, looked up once (with the interpreter lock held); null
// when none can be found.  `failed`: an error is set (the import of sqlite3's
// module failed).
const SqliteApi* sqlite_api(bool& failed);

}  // namespace zz::journal
