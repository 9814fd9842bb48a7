/*
 * Provides the clock and datetime arithmetic the module uses, with native paths for the usual case
 * and Python calls otherwise. now() builds a naive local datetime from clock_gettime and
 * localtime_r only while the module's datetime global is still the original object and exactly the
 * C datetime type; a replacement's own now() is called instead. init() has to run first, since
 * now() compares against the type it records. iso_format and seconds_between likewise compute
 * directly for plain datetimes and otherwise fall back to isoformat() and timedelta arithmetic.
 */
#include "frame/clock.hpp"

#include <cstdio>
#include <ctime>

#include "frame/globals.hpp"
#include "frame/module_state.hpp"
#include "frame/python.hpp"

namespace zz::clock {
namespace {

// Days from 0001-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Shifts the year to start in March, so the leap day is the last day of its year. Tracing year
    // 1, month 3, day 1: y=1, era=0, yoe=1, doy=0, doe=365, result 59 (31 days of January plus 28
    // of February); year 1, month 1, day 1 gives 0.
    y -= m <= 2;
    // Floors toward negative infinity for negative years, where plain division would truncate
    // toward zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 306;  // 0001-01-01 is day -306 of era 0
}

// Differences below 2^53 microseconds, about 285 years, convert to double without rounding.
constexpr std::int64_t kExactDoubleLimit = std::int64_t{1} << 53;

Interned kNow{"now"};
Interned kTime{"time"};
Interned kIsoformat{"isoformat"};
Interned kTotalSeconds{"total_seconds"};

}  // namespace

bool init() {
    // When the datetime capsule cannot be loaded, PyDateTimeAPI stays null with the import error
    // pending.
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) return false;
    datetime_type = PyDateTimeAPI->DateTimeType;
    return true;
}

Ref now() {
    Ref dt = globals::get(globals::Name::datetime);
    if (!dt) return {};
    // Any replaced datetime, or one that is not exactly the C type, decides the time through its
    // own now().
    if (!globals::is_original(globals::Name::datetime, dt.get()) ||
        dt.get() != reinterpret_cast<PyObject*>(datetime_type)) {
        return call_method(dt.get(), kNow);
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The microsecond the host's own datetime.now() would give: truncated
    // up to 3.14, rounded half to even from 3.15 on.
    long us = ts.tv_nsec / 1000;
#if PY_VERSION_HEX >= 0x030F0000
    const long rest = ts.tv_nsec % 1000;
    // For tv_nsec 123457500, us is 123457, odd, and rises to 123458; for 123456500 it stays
    // 123456. A carry to 1000000 moves into the next second before the local time is looked up, so
    // the cache is keyed on the right second.
    if (rest > 500 || (rest == 500 && us % 2 == 1)) ++us;
    if (us == 1000000) {
        us = 0;
        ++ts.tv_sec;
    }
#endif
    // Reports read the clock once per instance: the local date and time of a
    // second are worked out once, only the microseconds change within it.
    tm& local = module_state.local_time;
    if (ts.tv_sec != module_state.local_second) {
        if (localtime_r(&ts.tv_sec, &local) == nullptr) {
            // Invalidating the cached second makes the next call recompute instead of trusting the
            // cached fields.
            module_state.local_second = -1;
            PyErr_SetFromErrno(PyExc_OSError);
            return {};
        }
        module_state.local_second = ts.tv_sec;
    }
    // tm_year counts from 1900 and tm_mon from 0; no tzinfo is attached, so the result is a naive
    // local datetime.
    return Ref::steal(PyDateTime_FromDateAndTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                                 local.tm_hour, local.tm_min, local.tm_sec,
                                                 static_cast<int>(us)));
}

Ref epoch_now() {
    Ref time_module = globals::get(globals::Name::time);
    if (!time_module) return {};
    // Always goes through the time global's time(), so a replaced time module is honoured.
    return call_method(time_module.get(), kTime);
}

std::int64_t micros(PyObject* dt) {
    // Counts microseconds from year 1, month 1, day 1, ignoring any tzinfo; the subtracted term is
    // 0 by the trace above, and year 9999 gives about 3.2e17, well inside int64.
    const std::int64_t days =
        days_from_civil(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt)) -
        days_from_civil(1, 1, 1);
    const std::int64_t seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(dt) * 3600 +
                                 PyDateTime_DATE_GET_MINUTE(dt) * 60 + PyDateTime_DATE_GET_SECOND(dt);
    return seconds * 1000000 + PyDateTime_DATE_GET_MICROSECOND(dt);
}

Ref iso_format(PyObject* dt) {
    if (!is_plain(dt)) return call_method(dt, kIsoformat);
    // Nineteen characters for the date and time plus seven for the fraction fit in 40.
    char text[40];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", PyDateTime_GET_YEAR(dt),
                          PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt), PyDateTime_DATE_GET_HOUR(dt),
                          PyDateTime_DATE_GET_MINUTE(dt), PyDateTime_DATE_GET_SECOND(dt));
    // Microseconds are written only when nonzero, as isoformat() does.
    if (const int us = PyDateTime_DATE_GET_MICROSECOND(dt)) {
        n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ".%06d", us);
    }
    return Ref::steal(PyUnicode_FromStringAndSize(text, n));
}

Ref seconds_between(PyObject* start, PyObject* end) {
    if (is_plain(start) && is_plain(end)) {
        const std::int64_t diff = micros(end) - micros(start);
        // The direct difference is used only when both datetimes are plain and it is exact as a
        // double; a difference of 1500000 microseconds gives 1.5.
        if (diff > -kExactDoubleLimit && diff < kExactDoubleLimit) {
            return Ref::steal(PyFloat_FromDouble(static_cast<double>(diff) / 1e6));
        }
    }
    // Otherwise end - start is computed by Python and its total_seconds() is returned.
    Ref delta = Ref::steal(PyNumber_Subtract(end, start));
    if (!delta) return {};
    return call_method(delta.get(), kTotalSeconds);
}

}  // namespace zz::clock
