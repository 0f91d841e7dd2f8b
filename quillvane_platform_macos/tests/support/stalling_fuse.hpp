// A FUSE file system for admission tests, served over /dev/fuse from a thread of the test
// process: regular files copied from real ones, shown owned by root with mode 0755 and with
// attributes that are never cached (so every status query reaches the server), and on
// request no answer at all any more, as a hostile server would do. It needs root; its mount
// lives in a private mount namespace that the test process enters the first time.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillvane_support/fd.hpp"

namespace quillvane_test_fuse {

// The test process moves into a mount namespace of its own once, so that no mount made by a
// test is seen, or left behind, outside it.
inline std::optional<std::string> enter_private_mount_namespace() {
    // The static local runs the lambda once per process, in a thread-safe way, so later calls
    // return the first result, a failure included, without trying again.
    static const std::optional<std::string> failure = []() -> std::optional<std::string> {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        // Making every mount under "/" private, recursively, stops later mounts from spreading to
        // the namespace the process came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("private mounts: ") + std::strerror(errno);
        }
        return std::nullopt;
    }();
    return failure;
}

// Why a FUSE file system cannot be served here, or none.
inline std::optional<std::string> unavailable() {
    // The root and device checks come first, so the namespace is entered only when a mount can
    // actually be made.
    if (::geteuid() != 0) return "needs root to mount a FUSE file system";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    return enter_private_mount_namespace();
}

class StallingFuse {
public:
    // The kernel gets the file system type as "fuse." followed by this subtype.
    inline static const char* SUBTYPE = "quillvane-test";

    // Serves each (name, source file) as /<name>.
    explicit StallingFuse(std::vector<std::pair<std::string, std::filesystem::path>> files) {
        // Every failure stores a message and returns early, so valid() is false. The destructor
        // then undoes only the steps that were done: it checks mounted_, the joinable thread and
        // whether mount_point_ is empty.
        if (auto reason = unavailable()) {
            error_ = *reason;
            return;
        }
        for (auto& [name, source] : files) {
            // Each source stays open for the later pread calls that answer FUSE_READ. The size is
            // read once here, so the size shown is the size at construction.
            File file{name, quillvane_support::UniqueFd(::open(source.c_str(), O_RDONLY | O_CLOEXEC)), 0};
            struct stat status {};
            if (!file.fd || ::fstat(file.fd.get(), &status) != 0) {
                error_ = "cannot read " + source.string();
                return;
            }
            file.size = static_cast<std::uint64_t>(status.st_size);
            files_.push_back(std::move(file));
        }
        // mkdtemp replaces the XXXXXX in the array itself, so pattern then holds the directory
        // that was created.
        char pattern[] = "/tmp/quillvane-fuse-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            error_ = "mkdtemp failed";
            return;
        }
        mount_point_ = pattern;
        fuse_.reset(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
        int wake[2];
        // The pipe lets stall() and abort() wake the server thread out of its blocking poll.
        if (!fuse_ || ::pipe2(wake, O_CLOEXEC) != 0) {
            error_ = std::string("/dev/fuse: ") + std::strerror(errno);
            return;
        }
        wake_read_.reset(wake[0]);
        wake_write_.reset(wake[1]);
        // "fd=" hands the open /dev/fuse descriptor to the kernel. rootmode 40000 is the octal
        // directory type. allow_other lets processes other than the mounting one use the mount.
        const std::string options = "fd=" + std::to_string(fuse_.get()) +
                                    ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (::mount("quillvane-test", mount_point_.c_str(), (std::string("fuse.") + SUBTYPE).c_str(),
                    MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error_ = std::string("mount fuse: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        // The thread starts only after a successful mount, because the connection has requests,
        // FUSE_INIT among them, only once the mount exists.
        server_ = std::thread([this] { serve(); });
    }

    ~StallingFuse() {
        // The server is stopped and /dev/fuse is closed before the lazy unmount, so the unmount
        // and rmdir do not wait on a thread or on requests that are still pending.
        abort();
        if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
        if (!mount_point_.empty()) ::rmdir(mount_point_.c_str());
    }

    StallingFuse(const StallingFuse&) = delete;
    StallingFuse& operator=(const StallingFuse&) = delete;

    bool valid() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::filesystem::path path(const std::string& name) const { return mount_point_ / name; }

    // From now on no request gets an answer: whoever waits for one waits until `abort`.
    void stall() {
        // The flag is set before the wake byte is written, so the poll that follows watches only
        // the pipe and leaves requests unread in the kernel.
        stalled_ = true;
        (void)!::write(wake_write_.get(), "s", 1);
    }

    // Ends the connection: every request waiting for an answer fails, and so do later ones.
    void abort() {
        // The joinable check makes a second call, such as the one from the destructor, only reset
        // fuse_ again.
        if (server_.joinable()) {
            stopping_ = true;
            (void)!::write(wake_write_.get(), "x", 1);
            server_.join();
        }
        // Closing the /dev/fuse descriptor ends the connection for the kernel.
        fuse_.reset();
    }

private:
    struct File {
        std::string name;
        quillvane_support::UniqueFd fd;
        std::uint64_t size;
    };

    void serve() {
        // The read buffer must hold the largest write request the kernel may send: the negotiated
        // MAX_WRITE plus FUSE_MIN_READ_BUFFER for the headers.
        std::vector<char> buffer(FUSE_MIN_READ_BUFFER + MAX_WRITE);
        while (!stopping_) {
            pollfd entries[2] = {{wake_read_.get(), POLLIN, 0}, {fuse_.get(), POLLIN, 0}};
            // While stalled only the wake pipe is polled, so requests queue in the kernel with no
            // answer.
            const int count = stalled_ ? 1 : 2;
            if (::poll(entries, count, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // A wake byte only makes the loop check stopping_ and stalled_ again. Up to 16 queued
            // bytes are drained at once.
            if (entries[0].revents != 0) {
                char drained[16];
                (void)!::read(wake_read_.get(), drained, sizeof drained);
                continue;
            }
            if (stalled_ || entries[1].revents == 0) continue;
            const ssize_t n = ::read(fuse_.get(), buffer.data(), buffer.size());
            if (n < 0) {
                // These errors are retried. Any other read error ends the server thread.
                if (errno == EINTR || errno == ENOENT || errno == EAGAIN) continue;
                return;
            }
            // A read shorter than a request header is dropped.
            if (static_cast<std::size_t>(n) >= sizeof(fuse_in_header)) handle(buffer.data(), static_cast<std::size_t>(n));
        }
    }

    void reply(std::uint64_t unique, int error, const void* payload = nullptr, std::size_t size = 0) {
        fuse_out_header header{};
        // len covers the header plus the payload, error is 0 or a negative errno, and unique ties
        // the answer to its request.
        header.len = static_cast<std::uint32_t>(sizeof header + size);
        header.error = error;
        header.unique = unique;
        iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(payload), size}};
        (void)!::writev(fuse_.get(), parts, size > 0 ? 2 : 1);
    }

    // Node ids are FUSE_ROOT_ID for the directory and i + 2 for files_[i], so node 3 is files_[1].
    // Callers must pass an id that exists. The attribute timeouts stay zero, which keeps the
    // kernel from caching them.
    fuse_attr attributes(std::uint64_t node) const {
        fuse_attr attr{};
        attr.ino = node;
        attr.nlink = 1;
        attr.blksize = 4096;
        if (node == FUSE_ROOT_ID) {
            attr.mode = S_IFDIR | 0755;
            attr.nlink = 2;
        } else {
            attr.mode = S_IFREG | 0755;
            attr.size = files_[node - 2].size;
            // Blocks are 512-byte units rounded up: a 1000-byte file gives (1000 + 511) / 512 = 2.
            attr.blocks = (attr.size + 511) / 512;
        }
        return attr;
    }

    const File* file_of(std::uint64_t node) const {
        // The node >= 2 test comes first so that node - 2 cannot wrap around for node 0 or 1.
        return node >= 2 && node - 2 < files_.size() ? &files_[node - 2] : nullptr;
    }

    void handle(const char* request, std::size_t size) {
        fuse_in_header header{};
        std::memcpy(&header, request, sizeof header);
        const char* body = request + sizeof header;
        // The body is clipped to what was actually read when the header claims a longer request.
        const std::size_t body_size = std::min<std::size_t>(size, header.len) - sizeof header;
        switch (header.opcode) {
            case FUSE_INIT: {
                fuse_init_in in{};
                // Only the bytes present are copied, and the rest of the zeroed struct stays zero.
                std::memcpy(&in, body, std::min(sizeof in, body_size));
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = FUSE_KERNEL_MINOR_VERSION;
                out.max_readahead = in.max_readahead;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.max_write = MAX_WRITE;
                out.time_gran = 1;
                reply(header.unique, 0, &out, sizeof out);
                return;
            }
            case FUSE_LOOKUP: {
                const std::string name(body, strnlen(body, body_size));
                for (std::size_t i = 0; i < files_.size(); ++i) {
                    // Names are found only directly under the root. With zero entry and attribute
                    // timeouts the kernel looks up again on every access.
                    if (header.nodeid == FUSE_ROOT_ID && files_[i].name == name) {
                        fuse_entry_out out{};
                        out.nodeid = i + 2;
                        out.generation = 1;
                        out.attr = attributes(out.nodeid);
                        reply(header.unique, 0, &out, sizeof out);
                        return;
                    }
                }
                reply(header.unique, -ENOENT);
                return;
            }
            case FUSE_GETATTR: {
                // Only the root and nodes from files_ have attributes; any other id gets ENOENT.
                if (header.nodeid != FUSE_ROOT_ID && file_of(header.nodeid) == nullptr) {
                    reply(header.unique, -ENOENT);
                    return;
                }
                fuse_attr_out out{};
                out.attr = attributes(header.nodeid);
                reply(header.unique, 0, &out, sizeof out);
                return;
            }
            case FUSE_OPEN:
            case FUSE_OPENDIR: {
                fuse_open_out out{};
                // Any node can be opened. FOPEN_KEEP_CACHE keeps cached file data across opens, so
                // reads may not reach the server even though status queries do.
                out.open_flags = FOPEN_KEEP_CACHE;
                reply(header.unique, 0, &out, sizeof out);
                return;
            }
            case FUSE_READ: {
                fuse_read_in in{};
                std::memcpy(&in, body, std::min(sizeof in, body_size));
                const File* file = file_of(header.nodeid);
                if (file == nullptr) {
                    reply(header.unique, -EIO);
                    return;
                }
                // At most MAX_WRITE bytes are read, and fewer near the end of the file. For a
                // 5000-byte file, offset 4096 and size 4096 give 904 bytes.
                std::vector<char> data(std::min<std::uint32_t>(in.size, MAX_WRITE));
                const ssize_t got = ::pread(file->fd.get(), data.data(), data.size(), static_cast<off_t>(in.offset));
                reply(header.unique, got < 0 ? -EIO : 0, data.data(), got < 0 ? 0 : static_cast<std::size_t>(got));
                return;
            }
            // An empty answer ends the listing, so the root lists nothing and files are reached by
            // name only.
            case FUSE_READDIR:
                reply(header.unique, 0);
                return;
            case FUSE_RELEASE:
            case FUSE_RELEASEDIR:
            case FUSE_FLUSH:
            case FUSE_ACCESS:
                reply(header.unique, 0);
                return;
            case FUSE_GETXATTR:
            case FUSE_LISTXATTR:
                reply(header.unique, -ENODATA);
                return;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            // The kernel expects no answer to these operations, so none is sent.
            case FUSE_INTERRUPT:
                return;
            default:
                // Every operation not handled above gets ENOSYS.
                reply(header.unique, -ENOSYS);
                return;
        }
    }

    // 128 KiB is both the write size offered at init and the cap on each read answer.
    static constexpr std::uint32_t MAX_WRITE = 128 * 1024;

    std::string error_;
    std::vector<File> files_;
    std::filesystem::path mount_point_;
    bool mounted_ = false;
    quillvane_support::UniqueFd fuse_;
    quillvane_support::UniqueFd wake_read_;
    quillvane_support::UniqueFd wake_write_;
    // Both flags are set by the test thread and read by the server thread.
    std::atomic<bool> stalled_{false};
    std::atomic<bool> stopping_{false};
    std::thread server_;
};

}  // namespace quillvane_test_fuse
