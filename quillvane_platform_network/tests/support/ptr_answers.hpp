// DNS answers to PTR questions for tests and benchmarks of reverse lookups: answer messages
// built from a query and a list of records, and the question name read back from a query.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillvane_support/fd.hpp"

namespace quillvane_platform_network::test_support::ptr {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_CNAME = 5;
inline constexpr std::uint16_t TYPE_PTR = 12;
inline constexpr std::uint16_t TYPE_TXT = 16;
inline constexpr std::uint16_t CLASS_IN = 1;
inline constexpr std::uint16_t CLASS_CH = 3;

inline constexpr std::uint8_t RCODE_NOERROR = 0;
inline constexpr std::uint8_t RCODE_SERVFAIL = 2;
inline constexpr std::uint8_t RCODE_NXDOMAIN = 3;

// A name in wire form from its labels, each label's bytes as they are ("." inside a label
// stays a byte of it); the root name for no labels.
inline Bytes wire_name(const std::vector<std::string>& labels) {
    Bytes out;
    for (const std::string& label : labels) {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    return out;
}

// A name in wire form from its dotted text (no escapes).
inline Bytes wire_name(std::string_view dotted) {
    std::vector<std::string> labels;
    while (!dotted.empty()) {
        const std::size_t dot = dotted.find('.');
        labels.emplace_back(dotted.substr(0, dot));
        dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    return wire_name(labels);
}

struct Record {
    Bytes owner;  // wire form; empty: the question name (a pointer to it)
    std::uint16_t type = TYPE_PTR;
    Bytes rdata;
    std::uint16_t record_class = CLASS_IN;
};

// A PTR record of the question name pointing at `target` (dotted text).
inline Record pointer_to(std::string_view target) { return {{}, TYPE_PTR, wire_name(target), CLASS_IN}; }

// The question section of `query` (name, type, class) and where it ends; none when malformed.
inline std::optional<std::size_t> question_end(const Bytes& query) {
    std::size_t at = 12;
    while (at < query.size() && query[at] != 0) {
        if ((query[at] & 0xc0) != 0) return std::nullopt;
        at += query[at] + 1u;
    }
    if (at + 5 > query.size()) return std::nullopt;
    return at + 5;
}

// The question name of `query` in dotted form, lower case; empty when malformed.
inline std::string question_name(const Bytes& query) {
    if (!question_end(query)) return {};
    std::string name;
    for (std::size_t at = 12; query[at] != 0; at += query[at] + 1u) {
        if (!name.empty()) name += '.';
        for (std::size_t i = 1; i <= query[at]; ++i) {
            const char c = static_cast<char>(query[at + i]);
            name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return name;
}

// The answer to `query`: its id and question, QR, RD and RA set, `rcode`, TC when `truncated`,
// and `answers` in order. Empty when the query is malformed.
inline Bytes answer(const Bytes& query, std::uint8_t rcode, const std::vector<Record>& answers,
                    bool truncated = false) {
    const auto end = question_end(query);
    if (!end) return {};
    Bytes out(query.begin(), query.begin() + 2);
    out.push_back(static_cast<std::uint8_t>(0x81 | (truncated ? 0x02 : 0x00)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (rcode & 0x0f)));
    const auto put16 = [&out](std::size_t value) {
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value & 0xff));
    };
    put16(1);
    put16(answers.size());
    put16(0);
    put16(0);
    out.insert(out.end(), query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(*end));
    for (const Record& record : answers) {
        if (record.owner.empty()) {
            out.push_back(0xc0);
            out.push_back(12);
        } else {
            out.insert(out.end(), record.owner.begin(), record.owner.end());
        }
        put16(record.type);
        put16(record.record_class);
        out.insert(out.end(), {0, 0, 0, 60});
        put16(record.rdata.size());
        out.insert(out.end(), record.rdata.begin(), record.rdata.end());
    }
    return out;
}

// A name server on an IPv4 address of the caller's network namespace (port 0: any free
// port) that answers each UDP query with what the handler gives (nothing: stays silent), on a
// thread of its own, until it is destroyed.
class NameServer {
public:
    using Handler = std::function<std::optional<Bytes>(const Bytes& query)>;

    NameServer(const std::array<std::uint8_t, 4>& address, std::uint16_t port, Handler handler)
        : handler_(std::move(handler)), stop_(::eventfd(0, EFD_CLOEXEC)) {
        fd_ = quillvane_support::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(port);
        std::memcpy(&bound.sin_addr, address.data(), 4);
        socklen_t length = sizeof bound;
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            fd_.reset();
            return;
        }
        port_ = ntohs(bound.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;
    ~NameServer() {
        const std::uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);
        if (thread_.joinable()) thread_.join();
    }

    bool ok() const { return fd_.valid(); }
    std::uint16_t port() const { return port_; }
    std::size_t queries() const { return queries_.load(); }
    // The last query received.
    Bytes last_query() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    void serve() {
        std::array<std::uint8_t, 65536> buffer{};
        for (;;) {
            pollfd entries[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) continue;
            if (entries[1].revents != 0) return;
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0) continue;
            const Bytes query(buffer.begin(), buffer.begin() + got);
            {
                std::lock_guard lock(mutex_);
                last_ = query;
            }
            ++queries_;
            if (const auto reply = handler_(query); reply && !reply->empty()) {
                (void)::sendto(fd_.get(), reply->data(), reply->size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&from), length);
            }
        }
    }

    Handler handler_;
    quillvane_support::UniqueFd fd_;
    quillvane_support::UniqueFd stop_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<std::size_t> queries_{0};
    mutable std::mutex mutex_;
    Bytes last_;
};

// Lays `contents` over the file at `path` (which must exist) by bind-mounting a copy kept in
// `scratch_dir`; only for a caller in a mount namespace of its own with private propagation.
inline bool overlay_file(const std::string& scratch_dir, const std::string& path, const std::string& contents) {
    std::string copy = path;
    for (char& c : copy) c = c == '/' ? '_' : c;
    copy = scratch_dir + "/" + copy;
    {
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out << contents;
        if (!out) return false;
    }
    return ::mount(copy.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace quillvane_platform_network::test_support::ptr
