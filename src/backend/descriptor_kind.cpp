#include "backend/descriptor_kind.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

}  // namespace

DescriptorKind classify_descriptor(int fd, unsigned st_mode, long long st_size) {
    DescriptorKind kind;
    if (S_ISDIR(st_mode)) return kind;  // every transfer fails (EISDIR) by itself
    if (S_ISREG(st_mode)) {
        struct statfs fs{};
        if (::fstatfs(fd, &fs) != 0) return kind;
        const auto type = int64_t(fs.f_type);
        if (st_size == 0 && pseudo_filesystem(type)) {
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
