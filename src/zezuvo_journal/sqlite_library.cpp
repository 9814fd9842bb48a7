/*
 * Reaches the SQLite shared library that Python's _sqlite3 extension has already loaded and fills
 * a SqliteApi table from its symbols. sqlite_api imports _sqlite3 so the library is in memory,
 * then walks the process's loaded objects for a path containing libsqlite3. When SQLite is linked
 * into the extension itself, it uses the extension's own file instead. It reopens that path with
 * RTLD_NOLOAD, so nothing new is loaded, and resolves every entry point. The outcome is cached in
 * function statics, and a failed lookup is cached as well.
 */
#include "sqlite_library.hpp"

#include <Python.h>
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>

#include "ref.hpp"

namespace zz::journal {
namespace {

template <typename F>
bool resolve(void* library, const char* name, F& slot) {
    // Each slot takes dlsym's address cast to its own function-pointer type; false when the symbol
    // is absent.
    slot = reinterpret_cast<F>(dlsym(library, name));
    return slot != nullptr;
}

bool resolve_all(void* library, SqliteApi& api) {
    // The && chain stops at the first missing symbol and may leave api partly filled, but state
    // then becomes -1, so that table is never handed out.
    return resolve(library, "sqlite3_open_v2", api.open_v2) && resolve(library, "sqlite3_close_v2", api.close_v2) &&
           resolve(library, "sqlite3_busy_timeout", api.busy_timeout) &&
           resolve(library, "sqlite3_errmsg", api.errmsg) &&
           resolve(library, "sqlite3_extended_errcode", api.extended_errcode) &&
           resolve(library, "sqlite3_exec", api.exec) && resolve(library, "sqlite3_get_autocommit", api.get_autocommit) &&
           resolve(library, "sqlite3_prepare_v2", api.prepare_v2) &&
           resolve(library, "sqlite3_bind_int64", api.bind_int64) &&
           resolve(library, "sqlite3_bind_double", api.bind_double) &&
           resolve(library, "sqlite3_bind_text", api.bind_text) && resolve(library, "sqlite3_bind_blob", api.bind_blob) &&
           resolve(library, "sqlite3_bind_null", api.bind_null) && resolve(library, "sqlite3_reset", api.reset) &&
           resolve(library, "sqlite3_step", api.step) && resolve(library, "sqlite3_column_type", api.column_type) &&
           resolve(library, "sqlite3_column_double", api.column_double) &&
           resolve(library, "sqlite3_column_int64", api.column_int64) &&
           resolve(library, "sqlite3_column_text", api.column_text) &&
           resolve(library, "sqlite3_column_blob", api.column_blob) &&
           resolve(library, "sqlite3_column_bytes", api.column_bytes) &&
           resolve(library, "sqlite3_finalize", api.finalize);
}

// dl_iterate_phdr callback: returning 1 stops the walk at the first loaded object whose path
// contains libsqlite3, and 0 moves on.
int find_library(dl_phdr_info* info, size_t, void* found) {
    const char* name = info->dlpi_name;
    if (name != nullptr && std::strstr(name, "libsqlite3") != nullptr) {
        *static_cast<std::string*>(found) = name;
        return 1;
    }
    return 0;
}

}  // namespace

const SqliteApi* sqlite_api(bool& failed) {
    static SqliteApi api;
    // These statics have no lock of their own and rely on the caller holding the interpreter lock.
    static int state = 0;  // 0: not looked up, 1: found, -1: none
    failed = false;
    if (state == 0) {
        Ref module = Ref::steal(PyImport_ImportModule("_sqlite3"));
        // A failed import sets failed and leaves state at 0, so the next call tries again.
        if (!module) {
            failed = true;
            return nullptr;
        }
        std::string path;
        dl_iterate_phdr(find_library, &path);
        if (path.empty()) {  // linked into sqlite3's module itself
            Ref file = Ref::steal(PyObject_GetAttrString(module.get(), "__file__"));
            const char* text = file ? PyUnicode_AsUTF8(file.get()) : nullptr;
            if (text == nullptr) PyErr_Clear();
            else path = text;
        }
        // RTLD_NOLOAD gives a handle only for an object already in the process. An empty path or a
        // library that is not loaded records -1 for good.
        void* library = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        state = library != nullptr && resolve_all(library, api) ? 1 : -1;
    }
    return state == 1 ? &api : nullptr;
}

}  // namespace zz::journal
