#include "backend/read_many.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "backend/io_backend_base.hpp"
#include "bridge/py_globals.hpp"

namespace velorunda {
namespace {

// Completion state shared by the ranges of one call (a Python object, so the
// slots keep it alive). Touched only with the GIL held, on the loop's thread.
struct Batch {
    PyObject_HEAD PyObject* future;  // the caller's future
    PyObject* list;                  // results in range order
    Py_ssize_t remaining;
    bool settled;
};

// What a range's request completes: set_result puts the bytes at the range's
// index, set_exception fails the whole call (once).
struct Slot {
    PyObject_HEAD Batch* batch;
    Py_ssize_t index;
};

// Frees an instance of one of the heap types below and drops its reference to the type.
void free_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

void batch_dealloc(PyObject* self) {
    Batch* b = reinterpret_cast<Batch*>(self);
    Py_XDECREF(b->future);
    Py_XDECREF(b->list);
    free_instance(self);
}

void slot_dealloc(PyObject* self) {
    Slot* s = reinterpret_cast<Slot*>(self);
    Py_XDECREF(reinterpret_cast<PyObject*>(s->batch));
    free_instance(self);
}

// Completes the caller's future; a future cancelled meanwhile takes nothing.
void settle(Batch* b, PyObject* method_name, PyObject* value) {
    b->settled = true;
    PyObject* result = call_method_one_arg(b->future, method_name, value);
    if (result)
        Py_DECREF(result);
    else
        PyErr_Clear();
}

PyObject* slot_set_result(PyObject* self, PyObject* value) {
    Slot* s = reinterpret_cast<Slot*>(self);
    Batch* b = s->batch;
    if (!b->settled) {
        Py_INCREF(value);
        PyList_SetItem(b->list, s->index, value);
        if (--b->remaining == 0) settle(b, g_py.str_set_result, b->list);
    }
    Py_RETURN_NONE;
}

PyObject* slot_set_exception(PyObject* self, PyObject* exc) {
    Batch* b = reinterpret_cast<Slot*>(self)->batch;
    if (!b->settled) settle(b, g_py.str_set_exception, exc);
    Py_RETURN_NONE;
}

PyMethodDef slot_methods[] = {
    {"set_result", slot_set_result, METH_O, nullptr},
    {"set_exception", slot_set_exception, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot batch_type_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_dealloc)},
    {0, nullptr},
};
PyType_Spec batch_spec = {"_velorunda._ReadManyBatch", sizeof(Batch), 0, Py_TPFLAGS_DEFAULT,
                          batch_type_slots};

PyType_Slot slot_type_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(slot_dealloc)},
    {Py_tp_methods, slot_methods},
    {0, nullptr},
};
PyType_Spec slot_spec = {"_velorunda._ReadManySlot", sizeof(Slot), 0, Py_TPFLAGS_DEFAULT, slot_type_slots};

// Both types, made once (GIL held) and kept.
bool types_ready(PyTypeObject*& batch_type, PyTypeObject*& slot_type) {
    static PyObject* batch = nullptr;
    static PyObject* slot = nullptr;
    if (!batch) batch = PyType_FromSpec(&batch_spec);
    if (batch && !slot) slot = PyType_FromSpec(&slot_spec);
    batch_type = reinterpret_cast<PyTypeObject*>(batch);
    slot_type = reinterpret_cast<PyTypeObject*>(slot);
    return batch && slot;
}

struct Range {
    int64_t offset;
    int64_t size;
};

// Reads the ranges argument; false with TypeError/OverflowError pending.
bool parse_ranges(PyObject* ranges, std::vector<Range>& out) {
    PyObject* seq =
        PySequence_Fast(ranges, "read_many() argument must be a sequence of (offset, size) pairs");
    if (!seq) return false;
    // A tuple of the ranges as they are now: reading a pair may run Python code
    // (a list subclass's __len__ or __getitem__) that changes the caller's list.
    if (PyList_Check(seq)) {
        PyObject* snapshot = PyList_AsTuple(seq);
        Py_DECREF(seq);
        if (!snapshot) return false;
        seq = snapshot;
    }
    const Py_ssize_t n = PyTuple_Size(seq);
    out.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyTuple_GetItem(seq, i);  // borrowed; the tuple keeps it
        if (!PyTuple_Check(pair) && !PyList_Check(pair)) {
            PyObject* type_name = PyType_GetName(Py_TYPE(pair));
            if (type_name) {
                PyErr_Format(PyExc_TypeError,
                             "read_many() range %zd must be an (offset, size) pair, not %.100U", i,
                             type_name);
                Py_DECREF(type_name);
            }
            Py_DECREF(seq);
            return false;
        }
        if (PySequence_Size(pair) != 2) {
            PyErr_Format(PyExc_TypeError, "read_many() range %zd must be an (offset, size) pair", i);
            Py_DECREF(seq);
            return false;
        }
        PyObject* offset_obj = PySequence_GetItem(pair, 0);
        PyObject* size_obj = offset_obj ? PySequence_GetItem(pair, 1) : nullptr;
        int64_t offset = -1;
        int64_t size = -1;
        bool ok = offset_obj && size_obj;
        if (ok && (!PyLong_Check(offset_obj) || !PyLong_Check(size_obj))) {
            PyErr_Format(PyExc_TypeError, "read_many() range %zd must hold two integers", i);
            ok = false;
        }
        if (ok) {
            offset = PyLong_AsLongLong(offset_obj);
            size = offset == -1 && PyErr_Occurred() ? -1 : PyLong_AsLongLong(size_obj);
            ok = !PyErr_Occurred();
        }
        Py_XDECREF(offset_obj);
        Py_XDECREF(size_obj);
        if (!ok) {
            Py_DECREF(seq);
            return false;
        }
        out.push_back({offset, size});
    }
    Py_DECREF(seq);
    return true;
}

}  // namespace

PyObject* read_many(IOBackendBase& backend, PyObject* ranges) {
    std::vector<Range> parsed;
    if (!parse_ranges(ranges, parsed)) return nullptr;
    PyTypeObject* batch_type = nullptr;
    PyTypeObject* slot_type = nullptr;
    if (!types_ready(batch_type, slot_type)) return nullptr;

    bool proceed = false;
    PyObject* future = backend.start_operation(proceed);
    if (!proceed) return future;
    PyObject* value_error = g_py.ValueError ? g_py.ValueError : PyExc_ValueError;
    if (!backend.is_open() || backend.open_fd() == -1) {
        complete_error(future, value_error, 0, "I/O operation on closed file.");
        return future;
    }
    for (const Range& r : parsed) {
        if (r.offset < 0) {
            complete_error(future, value_error, 0, "negative offset not allowed");
            return future;
        }
    }
    const Py_ssize_t count = Py_ssize_t(parsed.size());
    PyObject* list = PyList_New(count);
    if (!list) {
        Py_DECREF(future);
        return nullptr;
    }
    // Ranges settled here: the bytes to read for each (0: nothing to read).
    std::vector<int64_t> lengths(parsed.size(), 0);
    {
        std::lock_guard<std::mutex> guard(backend.position_mutex_);
        for (size_t i = 0; i < parsed.size(); ++i) {
            const int64_t available = backend.file_size_ - parsed[i].offset;
            if (available > 0)
                lengths[i] = parsed[i].size < 0 ? available : std::min(available, parsed[i].size);
        }
    }
    Py_ssize_t to_read = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (lengths[size_t(i)] > 0) {
            ++to_read;
            continue;
        }
        PyObject* empty = PyBytes_FromStringAndSize("", 0);
        if (!empty) {
            Py_DECREF(list);
            Py_DECREF(future);
            return nullptr;
        }
        PyList_SetItem(list, i, empty);  // cannot fail: a new list, in range
    }
    if (to_read == 0) {
        complete_result(future, list);
        Py_DECREF(list);
        return future;
    }
    Batch* batch = PyObject_New(Batch, batch_type);
    if (!batch) {
        Py_DECREF(list);
        Py_DECREF(future);
        return nullptr;
    }
    Py_INCREF(future);
    batch->future = future;
    batch->list = list;  // the batch owns it from here
    batch->remaining = to_read;
    batch->settled = false;
    // Every request is made before the first is submitted, so that a failure
    // to make one (no memory) leaves nothing in flight.
    std::vector<IORequest*> requests;
    requests.reserve(size_t(to_read));
    bool failed = false;
    for (Py_ssize_t i = 0; i < count && !failed; ++i) {
        const int64_t n = lengths[size_t(i)];
        if (n <= 0) continue;
        Slot* slot = PyObject_New(Slot, slot_type);
        if (!slot) {
            failed = true;
            break;
        }
        Py_INCREF(reinterpret_cast<PyObject*>(batch));
        slot->batch = batch;
        slot->index = i;
        IORequest* request = backend.make_read_request(uint64_t(n), reinterpret_cast<PyObject*>(slot));
        Py_DECREF(slot);  // the request holds it
        if (!request) {
            failed = true;
            break;
        }
        requests.push_back(request);
    }
    if (failed) {
        // Requests made and never submitted end here, uncounted.
        batch->settled = true;
        PyObject *type, *exc, *traceback;
        PyErr_Fetch(&type, &exc, &traceback);
        for (IORequest* request : requests) {
            if (request->dispatcher) request->dispatcher->in_flight.fetch_sub(1, std::memory_order_acq_rel);
            request->dispatcher.reset();
            backend.release_request(request);
        }
        PyErr_Restore(type, exc, traceback);
        Py_DECREF(batch);
        Py_DECREF(future);
        return nullptr;
    }
    // The bookkeeping of IOBackendBase::submit for each, then one hand-over
    // for all (one ring submission).
    std::vector<IORequest*> ready;
    ready.reserve(requests.size());
    size_t k = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const int64_t n = lengths[size_t(i)];
        if (n <= 0) continue;
        IORequest* request = requests[k++];
        request->op = IoOp::Read;
        request->offset = parsed[size_t(i)].offset;
        request->length = uint64_t(n);
        request->buffer = request->storage();
        request->done = 0;
        backend.pending_ops_.fetch_add(1, std::memory_order_relaxed);
        request->fd = backend.open_fd();
        if (request->fd < 0 || !backend.is_open()) {
            finish_request(request, 0, EBADF);  // closed meanwhile
            continue;
        }
        ready.push_back(request);
    }
    if (!ready.empty()) backend.submit_transfers(ready.data(), ready.size());
    Py_DECREF(batch);
    return future;
}

}  // namespace velorunda
