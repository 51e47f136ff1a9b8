// State a forked child inherits from its parent and must never use or
// destroy: destroying a parent's thread object would join a thread this
// process does not have, and a parent's ring or record may still be named by
// the parent's kernel requests. It is moved here and kept, reachable, for the
// rest of the process (so leak checkers see it as held, which it is).
//
// Called only in the child's fork handler, where one thread runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace velorunda {

inline std::vector<std::shared_ptr<void>>& fork_leftovers() {
    static auto* kept = new std::vector<std::shared_ptr<void>>();  // never destroyed
    return *kept;
}

// Takes `value` over without ever destroying it.
template <typename T>
void leave_to_process(T&& value) {
    using Held = std::decay_t<T>;
    auto* held = new Held(std::forward<T>(value));
    fork_leftovers().emplace_back(std::shared_ptr<void>(held, [](void*) {}));
}

// Keeps a copy of the bytes of `object`, which is about to be built anew in
// place: whatever it pointed to stays reachable, and is never freed.
template <typename T>
void leave_bytes_to_process(const T& object) {
    std::array<std::byte, sizeof(T)> bytes;
    std::memcpy(bytes.data(), static_cast<const void*>(&object), sizeof(T));
    leave_to_process(bytes);
}

}  // namespace velorunda
