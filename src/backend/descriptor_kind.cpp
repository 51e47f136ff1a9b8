#include "backend/descriptor_kind.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U  // Linux 6.8: a mount id never used again
#endif

namespace velorunda {
namespace {

// Filesystems whose files report size 0 and produce their content when read.
bool pseudo_filesystem(int64_t type) {
    switch (type) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case BPF_FS_MAGIC:
        case EFIVARFS_MAGIC:
        case PSTOREFS_MAGIC:
        case SELINUX_MAGIC:
        case SMACK_MAGIC:
            return true;
        default:
            return false;
    }
}

// Filesystems whose reads may wait on a userspace daemon or the network.
bool remote_filesystem(int64_t type) {
    constexpr int64_t kFuse = 0x65735546;
    constexpr int64_t kCifs = int64_t(0xFF534D42);
    constexpr int64_t kSmb2 = int64_t(0xFE534D42);
    constexpr int64_t kCeph = 0x00c36400;
    constexpr int64_t kNinePee = V9FS_MAGIC;
    constexpr int64_t kAfs = AFS_SUPER_MAGIC;
    constexpr int64_t kLustre = 0x0BD00BD0;
    constexpr int64_t kGfs2 = 0x01161970;
    constexpr int64_t kOcfs2 = 0x7461636f;
    switch (type) {
        case kFuse:
        case NFS_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case kCifs:
        case kSmb2:
        case kCeph:
        case kNinePee:
        case kAfs:
        case CODA_SUPER_MAGIC:
        case kLustre:
        case kGfs2:
        case kOcfs2:
            return true;
        default:
            return false;
    }
}

// The filesystem type of each mount seen, by the mount's unique id: ids are
// never used again, so an entry never goes stale. Bounded; any thread.
class FilesystemTypes {
public:
    bool find(uint64_t mount_id, int64_t& type) {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = types_.find(mount_id);
        if (it == types_.end()) return false;
        type = it->second;
        return true;
    }
    void add(uint64_t mount_id, int64_t type) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (types_.size() >= kMax) types_.clear();
        types_.emplace(mount_id, type);
    }
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

private:
    static constexpr std::size_t kMax = 256;
    std::mutex mutex_;
    std::unordered_map<uint64_t, int64_t> types_;
};

FilesystemTypes& filesystem_types() {
    static FilesystemTypes* types = new FilesystemTypes();  // outlives every thread
    return *types;
}

bool filesystem_type(int fd, uint64_t mount_id, int64_t& type) {
    if (mount_id != 0 && filesystem_types().find(mount_id, type)) return true;
    struct statfs fs{};
    if (::fstatfs(fd, &fs) != 0) return false;
    type = int64_t(fs.f_type);
    if (mount_id != 0) filesystem_types().add(mount_id, type);
    return true;
}

}  // namespace

void filesystem_types_before_fork() { filesystem_types().lock(); }

void filesystem_types_after_fork() { filesystem_types().unlock(); }

bool stat_descriptor(int fd, DescriptorStat& st) {
    struct statx sx{};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_MNT_ID_UNIQUE, &sx) != 0) {
        // Kernels before statx, and sandboxes that refuse it: fstat.
        struct stat plain{};
        if (::fstat(fd, &plain) != 0) return false;
        st = DescriptorStat{unsigned(plain.st_mode), int64_t(plain.st_size), 0};
        return true;
    }
    st.mode = sx.stx_mode;
    st.size = int64_t(sx.stx_size);
    st.mount_id = (sx.stx_mask & STATX_MNT_ID_UNIQUE) ? sx.stx_mnt_id : 0;
    return true;
}

DescriptorKind classify_descriptor(int fd, const DescriptorStat& st) {
    DescriptorKind kind;
    const unsigned st_mode = st.mode;
    if (S_ISDIR(st_mode)) return kind;  // every transfer fails (EISDIR) by itself
    if (S_ISREG(st_mode)) {
        int64_t type = 0;
        if (!filesystem_type(fd, st.mount_id, type)) return kind;
        if (st.size == 0 && pseudo_filesystem(type)) {
            kind.stream = true;
            kind.workers_only = true;
        } else if (remote_filesystem(type)) {
            kind.workers_only = true;
        }
        return kind;
    }
    kind.stream = true;
    kind.workers_only = true;
    // A zero-length pread moves nothing; it fails with ESPIPE exactly where a
    // transfer cannot take an offset.
    char unused = 0;
    if (::pread(fd, &unused, 0, 0) < 0 && errno == ESPIPE) kind.positional = false;
    return kind;
}

}  // namespace velorunda
