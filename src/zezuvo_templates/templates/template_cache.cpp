/*
 * Keeps one module-wide cache of compiled templates, keyed by a source identifier, and exposes it
 * as the TemplateCache record type with a single `_cache` dict field. get_template hashes the
 * content with MD5 and looks the identifier up. An entry is reused only when its digest matches
 * and, if a file exists at the key, its stored mtime is not older than the file's. Otherwise the
 * content is compiled with the global Template type and the entry is overwritten.
 * define_template_cache defines the type, attaches both methods and binds one instance as the
 * `template_cache` global, which is why the cache is module-wide.
 */
#include "templates/template_cache.hpp"

#include "frame/boundary.hpp"
#include "frame/clock.hpp"
#include "frame/globals.hpp"
#include "frame/subsystems.hpp"
#include "records/records.hpp"

namespace zz::templates {

records::Record<template_cache::field_count> TemplateCache;

namespace {

using boundary::Arg;
using boundary::Callable;
using boundary::Kind;
using boundary::Receiver;
using globals::Name;
namespace ct = records::cached_template;

Ref os_path_module() {
    Ref os = globals::get(Name::os);
    if (!os) return {};
    return Ref::steal(PyObject_GetAttrString(os.get(), "path"));
}

}  // namespace

// Calls hashlib.<algorithm>(utf8_bytes).hexdigest(). Any failure returns null with the Python
// error set, for example an unknown algorithm name or a string with lone surrogates that strict
// UTF-8 cannot encode.
Ref hex_digest(const char* algorithm, PyObject* text) {
    Ref data = Ref::steal(PyUnicode_AsUTF8String(text));
    if (!data) return {};
    Ref hashlib = globals::get(Name::hashlib);
    if (!hashlib) return {};
    Ref hash = Ref::steal(PyObject_CallMethod(hashlib.get(), algorithm, "O", data.get()));
    if (!hash) return {};
    return Ref::steal(PyObject_CallMethod(hash.get(), "hexdigest", nullptr));
}

namespace {

// os.path.exists(path); -1 on error.  Existence and modification time are
// both asked of os.path, so that they agree on every key (pathlib reads ""
// as ".", which exists, while os.path.getmtime("") fails).
int path_exists(PyObject* path) {
    Ref os_path = os_path_module();
    if (!os_path) return -1;
    Ref exists = Ref::steal(PyObject_CallMethod(os_path.get(), "exists", "O", path));
    if (!exists) return -1;
    return PyObject_IsTrue(exists.get());
}

// os.path.getmtime(path)
Ref modification_time(PyObject* path) {
    Ref os_path = os_path_module();
    if (!os_path) return {};
    return Ref::steal(PyObject_CallMethod(os_path.get(), "getmtime", "O", path));
}

// The cached entry's template when the entry is current for this content, else null (no error).
Ref current_template(PyObject* entry, PyObject* path, PyObject* content_hash) {
    const int exists = path_exists(path);
    if (exists < 0) return {};
    // When nothing exists at the path, as with content given under a plain identifier, the mtime
    // check is skipped and the digest alone decides.
    if (exists) {
        Ref mtime = modification_time(path);
        if (!mtime) return {};
        Ref entry_mtime = records::CachedTemplate.get(entry, ct::mtime);
        if (!entry_mtime) return {};
        // An entry stores the file's mtime at compile time, so it stays fresh while that value is
        // greater than or equal to the file's mtime; stored 100.0 against a file now at 105.0
        // makes it stale.
        const int fresh = PyObject_RichCompareBool(entry_mtime.get(), mtime.get(), Py_GE);
        // This covers both a stale entry (0, no error) and a failed comparison (-1, error set);
        // get_template tells the two apart with PyErr_Occurred.
        if (fresh <= 0) return {};
    }
    Ref entry_hash = records::CachedTemplate.get(entry, ct::content_hash);
    if (!entry_hash) return {};
    const int same = PyObject_RichCompareBool(entry_hash.get(), content_hash, Py_EQ);
    if (same <= 0) return {};
    return records::CachedTemplate.get(entry, ct::template_);
}

struct GetTemplateArgs {
    static constexpr Callable callable{
        "get_template", Receiver::Self,
        "Return the compiled template for content, compiling only when no current entry exists under "
        "template_path."};
    Arg<"template_path", Kind::Str> template_path;
    Arg<"content", Kind::Str> content;
};

PyObject* get_template(PyObject* self, const GetTemplateArgs& args) {
    PyObject* path = args.template_path;
    PyObject* content = args.content;
    Ref content_hash = hex_digest("md5", content);
    if (!content_hash) return nullptr;
    Ref cache = TemplateCache.get(self, template_cache::cache);
    if (!cache) return nullptr;
    Ref entry = Ref::steal(PyObject_GetItem(cache.get(), path));
    if (entry) {
        Ref hit = current_template(entry.get(), path, content_hash.get());
        // A null hit with no error means the entry is stale, so control falls through to recompile
        // and overwrite it.
        if (hit || PyErr_Occurred()) return hit.release();
    } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
    } else {
        return nullptr;
    }

    Ref template_type = globals::get(Name::Template);
    if (!template_type) return nullptr;
    Ref compiled = Ref::steal(PyObject_CallOneArg(template_type.get(), content));
    if (!compiled) return nullptr;
    // Existence is asked again after compiling, and the answer may differ from the one in
    // current_template.
    const int exists = path_exists(path);
    if (exists < 0) return nullptr;
    // With no file, the stored time is used only if a file later appears at the key, whose mtime
    // is then compared against it.
    Ref mtime = exists ? modification_time(path) : clock::epoch_now();
    // The values follow the cached_template enum order: template_, mtime, content_hash.
    Ref fresh_entry = records::CachedTemplate.make({compiled.get(), mtime.get(), content_hash.get()});
    // A failed store drops the compiled template and returns the error rather than a template that
    // is not cached.
    if (!fresh_entry || PyObject_SetItem(cache.get(), path, fresh_entry.get()) < 0) return nullptr;
    return compiled.release();
}

struct ClearArgs {
    static constexpr Callable callable{"clear", Receiver::Self, "Remove every entry."};
};

PyObject* clear(PyObject* self, const ClearArgs&) {
    Ref cache = TemplateCache.get(self, template_cache::cache);
    if (!cache) return nullptr;
    Ref result = Ref::steal(PyObject_CallMethod(cache.get(), "clear", nullptr));
    if (!result) return nullptr;
    Py_RETURN_NONE;
}

// The only field, reached by index template_cache::cache (0).
constexpr records::Field kFields[] = {{"_cache", "dict[str, CachedTemplate]", records::Default::NewDict}};

}  // namespace

bool define_template_cache(PyObject* namespace_dict) {
    static const boundary::Binding kMethods[] = {boundary::bind<get_template>(), boundary::bind<clear>()};
    if (!TemplateCache.define(namespace_dict, "TemplateCache",
                              "Module-wide cache of compiled templates, keyed by source identifier and checked "
                              "against the content digest and the modification time of a file at the key.",
                              kFields) ||
        !boundary::attach(TemplateCache.type(), kMethods)) {
        return false;
    }
    // Exactly one instance is made here and bound as a global, so every caller shares its
    // `_cache`.
    Ref cache = Ref::steal(PyObject_CallNoArgs(TemplateCache.type_object()));
    return cache && globals::bind(Name::template_cache, cache.get());
}

}  // namespace zz::templates
