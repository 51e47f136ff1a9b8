#include "backend/io_request.hpp"

#include <vector>

namespace velorunda {
namespace {

constexpr std::size_t kKeptPerThread = 64;

// Records kept for reuse by one thread; freed when the thread ends.
struct RequestFreeList {
    std::vector<IORequest*> records;
    RequestFreeList() { records.reserve(kKeptPerThread); }
    ~RequestFreeList() {
        for (IORequest* r : records) delete r;
    }
};

RequestFreeList& free_list() {
    thread_local RequestFreeList list;
    return list;
}

}  // namespace

char* IORequest::storage() const {
    if ((view_adopted || view_acquired) && view.buf) return static_cast<char*>(view.buf);
    if (bytes) return PyBytes_AS_STRING(bytes);
    if (pooled) return static_cast<char*>(pooled->memory);
    return static_cast<char*>(block);
}

IORequest* take_request_record() {
    RequestFreeList& list = free_list();
    if (list.records.empty()) return new IORequest();
    IORequest* r = list.records.back();
    list.records.pop_back();
    return r;
}

void recycle_request_record(IORequest* request) {
    RequestFreeList& list = free_list();
    if (list.records.size() < kKeptPerThread)
        list.records.push_back(request);
    else
        delete request;
}

std::size_t kept_request_records() { return free_list().records.size(); }

}  // namespace velorunda
