#include "backend/io_request.hpp"

#include "backend/record_recycler.hpp"

namespace velorunda {
namespace {

constexpr std::size_t kKeptPerThread = 64;
// Records parked between threads; beyond this they are freed.
constexpr std::size_t kDepotLimit = 4096;

// Never destroyed: threads still ending at process exit hand their records
// to it; what it holds then is left to the process.
RecordDepot<IORequest>& depot() {
    static auto* shared = new RecordDepot<IORequest>(kDepotLimit);
    return *shared;
}

RecordCache<IORequest>& free_list() {
    thread_local RecordCache<IORequest> list(depot(), kKeptPerThread);
    return list;
}

}  // namespace

char* IORequest::storage() const {
    if ((view_adopted || view_acquired) && view.buf) return static_cast<char*>(view.buf);
    if (bytes) return PyBytes_AsString(bytes);
    if (pooled) return static_cast<char*>(pooled->memory);
    return static_cast<char*>(block);
}

IORequest* take_request_record() {
    if (IORequest* r = free_list().take()) return r;
    return new IORequest();
}

void recycle_request_record(IORequest* request) { free_list().give(request); }

std::size_t kept_request_records() { return free_list().size(); }

}  // namespace velorunda
