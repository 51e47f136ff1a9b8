#include "backend/stat_result.hpp"

#include <sys/sysmacros.h>

#include <cstdint>

#include "bridge/py_globals.hpp"

namespace velorunda {
namespace {

// os.stat_result, looked up once (GIL held) and kept.
PyObject* stat_result_type() {
    static PyObject* type = nullptr;
    if (!type) {
        PyObject* os = PyImport_ImportModule("os");
        if (!os) return nullptr;
        type = PyObject_GetAttrString(os, "stat_result");
        Py_DECREF(os);
    }
    return type;
}

// The three forms of one time stamp: whole seconds, float seconds, nanoseconds.
bool set_time(PyObject* fields, Py_ssize_t int_at, Py_ssize_t float_at, Py_ssize_t ns_at,
              const statx_timestamp& t) {
    const int64_t sec = t.tv_sec;
    const int64_t nsec = t.tv_nsec;
    PyObject* whole = PyLong_FromLongLong(sec);
    PyObject* real = PyFloat_FromDouble(double(sec) + double(nsec) * 1e-9);
    PyObject* ns = nullptr;
    constexpr int64_t kFitsSeconds = 9'000'000'000LL;  // sec * 10**9 + nsec fits 64 bits
    if (sec > -kFitsSeconds && sec < kFitsSeconds) {
        ns = PyLong_FromLongLong(sec * 1'000'000'000LL + nsec);
    } else {
        // Beyond that (dates far in the past or future) built as Python ints.
        PyObject* billion = PyLong_FromLong(1000000000L);
        PyObject* scaled = whole && billion ? PyNumber_Multiply(whole, billion) : nullptr;
        PyObject* part = PyLong_FromLongLong(nsec);
        if (scaled && part) ns = PyNumber_Add(scaled, part);
        Py_XDECREF(billion);
        Py_XDECREF(scaled);
        Py_XDECREF(part);
    }
    if (!whole || !real || !ns) {
        Py_XDECREF(whole);
        Py_XDECREF(real);
        Py_XDECREF(ns);
        return false;
    }
    PyTuple_SetItem(fields, int_at, whole);
    PyTuple_SetItem(fields, float_at, real);
    PyTuple_SetItem(fields, ns_at, ns);
    return true;
}

bool set_int(PyObject* fields, Py_ssize_t at, PyObject* value) {
    if (!value) return false;
    PyTuple_SetItem(fields, at, value);
    return true;
}

}  // namespace

PyObject* make_stat_result(const struct statx& stx) {
    PyObject* type = stat_result_type();
    if (!type) return nullptr;
    // Field order of os.stat_result on Linux: st_mode, st_ino, st_dev, st_nlink,
    // st_uid, st_gid, st_size, the three integer times, the three float times,
    // the three nanosecond times, st_blksize, st_blocks, st_rdev.
    PyObject* fields = PyTuple_New(19);
    if (!fields) return nullptr;
    const bool ok =
        set_int(fields, 0, PyLong_FromUnsignedLong(stx.stx_mode)) &&
        set_int(fields, 1, PyLong_FromUnsignedLongLong(stx.stx_ino)) &&
        set_int(fields, 2, PyLong_FromUnsignedLongLong(makedev(stx.stx_dev_major, stx.stx_dev_minor))) &&
        set_int(fields, 3, PyLong_FromUnsignedLong(stx.stx_nlink)) &&
        set_int(fields, 4, PyLong_FromUnsignedLong(stx.stx_uid)) &&
        set_int(fields, 5, PyLong_FromUnsignedLong(stx.stx_gid)) &&
        set_int(fields, 6, PyLong_FromLongLong(int64_t(stx.stx_size))) &&
        set_time(fields, 7, 10, 13, stx.stx_atime) && set_time(fields, 8, 11, 14, stx.stx_mtime) &&
        set_time(fields, 9, 12, 15, stx.stx_ctime) &&
        set_int(fields, 16, PyLong_FromLong(long(stx.stx_blksize))) &&
        set_int(fields, 17, PyLong_FromLongLong(int64_t(stx.stx_blocks))) &&
        set_int(fields, 18, PyLong_FromUnsignedLongLong(makedev(stx.stx_rdev_major, stx.stx_rdev_minor)));
    if (!ok) {
        Py_DECREF(fields);
        return nullptr;
    }
    PyObject* result = call_one_arg(type, fields);
    Py_DECREF(fields);
    return result;
}

}  // namespace velorunda
