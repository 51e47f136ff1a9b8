#include "backend/range_reads.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "backend/fork_generation.hpp"
#include "backend/io_backend_base.hpp"
#include "bridge/py_globals.hpp"
#include "thread_backend/worker_transfer.hpp"

namespace velorunda {
namespace {

// Completion state shared by the ranges of one call (a Python object, so the
// slots keep it alive). Touched only with the GIL held, on the loop's thread.
struct Batch {
    PyObject_HEAD PyObject* future;  // the caller's future
    PyObject* list;                  // results in range order
    PyObject* failure;               // the first range's exception, held until every range has ended
    Py_ssize_t remaining;
    bool wait_for_all;  // a failure waits for the other ranges (they hold the caller's memory)
    bool settled;
};

// What a range's request completes: set_result puts its value at the range's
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
    Py_XDECREF(b->failure);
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

// One more range has ended (its request let go of its memory before this).
void range_ended(Batch* b) {
    if (--b->remaining > 0 || b->settled) return;
    if (b->failure)
        settle(b, g_py.str_set_exception, b->failure);
    else
        settle(b, g_py.str_set_result, b->list);
}

PyObject* slot_set_result(PyObject* self, PyObject* value) {
    Slot* s = reinterpret_cast<Slot*>(self);
    Batch* b = s->batch;
    if (!b->settled && !b->failure) {
        Py_INCREF(value);
        PyList_SetItem(b->list, s->index, value);
    }
    range_ended(b);
    Py_RETURN_NONE;
}

PyObject* slot_set_exception(PyObject* self, PyObject* exc) {
    Batch* b = reinterpret_cast<Slot*>(self)->batch;
    if (!b->settled && !b->failure) {
        if (b->wait_for_all) {
            Py_INCREF(exc);
            b->failure = exc;
        } else {
            settle(b, g_py.str_set_exception, exc);
        }
    }
    range_ended(b);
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
PyType_Spec batch_spec = {"_velorunda._RangeBatch", sizeof(Batch), 0, Py_TPFLAGS_DEFAULT, batch_type_slots};

PyType_Slot slot_type_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(slot_dealloc)},
    {Py_tp_methods, slot_methods},
    {0, nullptr},
};
PyType_Spec slot_spec = {"_velorunda._RangeSlot", sizeof(Slot), 0, Py_TPFLAGS_DEFAULT, slot_type_slots};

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

// What a range needs read: `length` bytes (0: nothing; a stream's range may
// read on to its end instead).
struct Plan {
    int64_t length = 0;
    bool to_end = false;
};

// The value of a range with nothing to read: b"" or a count of 0.
PyObject* empty_result(const RangeRead& r) {
    return r.holds_view ? PyLong_FromLong(0) : PyBytes_FromStringAndSize("", 0);
}

}  // namespace

void RangeList::release_views() {
    for (RangeRead& r : ranges) {
        if (!r.holds_view) continue;
        PyBuffer_Release(&r.view);
        r.view = Py_buffer{};
        r.holds_view = false;
    }
}

PyObject* snapshot_ranges(PyObject* ranges, const char* not_a_sequence) {
    PyObject* seq = PySequence_Fast(ranges, not_a_sequence);
    if (!seq || !PyList_Check(seq)) return seq;
    PyObject* snapshot = PyList_AsTuple(seq);
    Py_DECREF(seq);
    return snapshot;
}

bool pair_items(PyObject* snapshot, Py_ssize_t index, const char* function, const char* shape,
                PyObject*& first, PyObject*& second) {
    first = second = nullptr;
    PyObject* pair = PyTuple_GetItem(snapshot, index);  // borrowed; the tuple keeps it
    if (!pair) return false;
    if (!PyTuple_Check(pair) && !PyList_Check(pair)) {
        PyObject* type_name = PyType_GetName(Py_TYPE(pair));
        if (type_name) {
            PyErr_Format(PyExc_TypeError, "%s() range %zd must be an %s pair, not %.100U", function, index,
                         shape, type_name);
            Py_DECREF(type_name);
        }
        return false;
    }
    const Py_ssize_t length = PySequence_Size(pair);
    if (length != 2) {
        if (length >= 0 || !PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "%s() range %zd must be an %s pair", function, index, shape);
        return false;
    }
    first = PySequence_GetItem(pair, 0);
    second = first ? PySequence_GetItem(pair, 1) : nullptr;
    if (first && second) return true;
    Py_CLEAR(first);
    return false;
}

PyObject* read_ranges(IOBackendBase& backend, RangeList& list) {
    std::vector<RangeRead>& ranges = list.ranges;
    PyTypeObject* batch_type = nullptr;
    PyTypeObject* slot_type = nullptr;
    if (!types_ready(batch_type, slot_type)) return nullptr;

    bool proceed = false;
    PyObject* future = backend.start_operation(proceed);
    if (!proceed) return future;
    PyObject* value_error = g_py.ValueError ? g_py.ValueError : PyExc_ValueError;
    if (!backend.is_open() || backend.open_fd() == -1) {
        list.release_views();
        complete_error(future, value_error, 0, "I/O operation on closed file.");
        return future;
    }
    bool into_views = false;
    for (const RangeRead& r : ranges) {
        into_views = into_views || r.holds_view;
        if (r.offset < 0) {
            list.release_views();
            complete_error(future, value_error, 0, "negative offset not allowed");
            return future;
        }
    }
    // What each range reads, settled here as read_at settles it.
    std::vector<Plan> plans(ranges.size());
    if (backend.is_stream()) {
        // No size to go by: a stream is read until the kernel says it ends.
        for (size_t i = 0; i < ranges.size(); ++i) {
            plans[i].length = std::max<int64_t>(ranges[i].size, 0);
            plans[i].to_end = ranges[i].size < 0;
        }
    } else {
        // A range that reaches the tracked end asks the kernel again: the file
        // may have grown since.
        bool reaches_end = false;
        {
            std::lock_guard<std::mutex> guard(backend.position_mutex_);
            for (const RangeRead& r : ranges)
                reaches_end = reaches_end || r.size < 0 || r.size > backend.file_size_ - r.offset;
        }
        if (reaches_end) backend.refresh_file_size();
        std::lock_guard<std::mutex> guard(backend.position_mutex_);
        for (size_t i = 0; i < ranges.size(); ++i) {
            const int64_t available = backend.file_size_ - ranges[i].offset;
            if (available > 0)
                plans[i].length = ranges[i].size < 0 ? available : std::min(available, ranges[i].size);
        }
    }
    const Py_ssize_t count = Py_ssize_t(ranges.size());
    PyObject* results = PyList_New(count);
    if (!results) {
        Py_DECREF(future);
        return nullptr;
    }
    Py_ssize_t to_read = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (plans[size_t(i)].length > 0 || plans[size_t(i)].to_end) {
            ++to_read;
            continue;
        }
        PyObject* empty = empty_result(ranges[size_t(i)]);
        if (!empty) {
            Py_DECREF(results);
            Py_DECREF(future);
            return nullptr;
        }
        PyList_SetItem(results, i, empty);  // cannot fail: a new list, in range
    }
    if (to_read == 0) {
        list.release_views();
        complete_result(future, results);
        Py_DECREF(results);
        return future;
    }
    Batch* batch = PyObject_New(Batch, batch_type);
    if (!batch) {
        Py_DECREF(results);
        Py_DECREF(future);
        return nullptr;
    }
    Py_INCREF(future);
    batch->future = future;
    batch->list = results;  // the batch owns it from here
    batch->failure = nullptr;
    batch->remaining = to_read;
    batch->wait_for_all = into_views;
    batch->settled = false;
    // Every request is made before the first is submitted, so that a failure
    // to make one (no memory) leaves nothing in flight.
    std::vector<IORequest*> requests;
    requests.reserve(size_t(to_read));
    bool failed = false;
    for (Py_ssize_t i = 0; i < count && !failed; ++i) {
        RangeRead& r = ranges[size_t(i)];
        const Plan& plan = plans[size_t(i)];
        if (plan.length <= 0 && !plan.to_end) continue;
        Slot* slot = PyObject_New(Slot, slot_type);
        if (!slot) {
            failed = true;
            break;
        }
        Py_INCREF(reinterpret_cast<PyObject*>(batch));
        slot->batch = batch;
        slot->index = i;
        PyObject* slot_object = reinterpret_cast<PyObject*>(slot);
        IORequest* request = nullptr;
        if (r.holds_view) {
            // The request takes the view over and releases it when it ends.
            PyObject* owner = r.view.obj ? r.view.obj : Py_None;
            request = backend.make_readinto_request(owner, &r.view, uint64_t(plan.length), slot_object);
            r.view = Py_buffer{};
            r.holds_view = false;
        } else if (plan.to_end) {
            request = backend.make_stream_read_request(slot_object);
        } else {
            request = backend.make_read_request(uint64_t(plan.length), slot_object);
        }
        Py_DECREF(slot);  // the request holds it
        if (!request) {
            failed = true;
            break;
        }
        request->to_end = plan.to_end;
        requests.push_back(request);
    }
    // What is left are the views of ranges with nothing to read.
    list.release_views();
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
        const Plan& plan = plans[size_t(i)];
        if (plan.length <= 0 && !plan.to_end) continue;
        IORequest* request = requests[k++];
        request->op = IoOp::Read;
        request->offset = ranges[size_t(i)].offset;
        if (!plan.to_end) request->length = uint64_t(plan.length);
        request->buffer = request->storage();
        request->done = 0;
        backend.count_operation();
        request->fd = backend.open_fd();
        if (request->fd < 0 || !backend.is_open()) {
            finish_request(request, 0, EBADF);  // closed meanwhile
            continue;
        }
        if (!backend.is_stream()) {
            // In the file's order: after the writes issued before it over its
            // bytes, before those issued after it.
            const uint64_t start = uint64_t(request->offset);
            const uint64_t end = plan.to_end ? UINT64_MAX : start + request->length;
            request->ordered = true;
            if (!backend.write_order_.enter(request, start, end, fork_generation(), false)) continue;
        }
        ready.push_back(request);
    }
    if (backend.kind_.workers_only) {
        // Streams and files on FUSE or network filesystems (as for any transfer of theirs).
        for (IORequest* request : ready) submit_to_workers(request);
    } else if (!ready.empty()) {
        backend.submit_transfers(ready.data(), ready.size());
    }
    Py_DECREF(batch);
    return future;
}

}  // namespace velorunda
