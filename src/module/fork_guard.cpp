#include "module/fork_guard.hpp"

#include <pthread.h>

#include "backend/descriptor_kind.hpp"
#include "backend/fork_generation.hpp"
#include "bridge/dispatcher_registry.hpp"
#include "bridge/flush_timer.hpp"
#include "pool/global_thread_pool.hpp"
#include "uring_backend/uring_registry.hpp"

namespace velorunda {
namespace {

// The pool's, the timer's and the filesystem types' locks are held across fork() by the forking
// thread (their holders never wait for anything while holding them), so the
// child finds their state whole.
void before_fork() {
    GlobalThreadPool::instance().before_fork();
    FlushTimer::instance().before_fork();
    filesystem_types_before_fork();
}

void after_fork_in_parent() {
    filesystem_types_after_fork();
    FlushTimer::instance().after_fork_in_parent();
    GlobalThreadPool::instance().after_fork_in_parent();
}

// One thread, and no Python call: the interpreter is not ready yet.
void after_fork_in_child() {
    advance_fork_generation();
    filesystem_types_after_fork();
    FlushTimer::instance().after_fork_in_child();
    GlobalThreadPool::instance().after_fork_in_child();
    UringRegistry::instance().forget_after_fork();
    dispatchers_after_fork_in_child();
}

}  // namespace

void install_fork_handlers() {
    static const bool installed = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    (void)installed;
}

}  // namespace velorunda
