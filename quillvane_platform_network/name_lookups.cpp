#include "quillvane_platform_network/name_lookups.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <resolv.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillvane_support/fd.hpp"

namespace quillvane_platform_network::name_lookups {

using quillvane_support::IpAddress;

// ---- a few threads for blocking calls ----

// The end of one call, shared by the caller (who may stop waiting) and the thread.
struct Completion {
    std::mutex mutex;
    std::condition_variable finished_signal;
    bool finished = false;
};

struct Job {
    std::function<void()> work;
    std::shared_ptr<Completion> completion;
};

struct BoundedCallThreads::Shared {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<Job> jobs;
    std::size_t capacity = 0;
    std::string name_prefix;
    std::size_t started = 0;
    // Threads waiting for a job that no caller has claimed yet.
    std::size_t idle = 0;
};

namespace {

void serve(const std::shared_ptr<BoundedCallThreads::Shared>& shared, Job job) {
    for (;;) {
        try {
            job.work();
        } catch (...) {
            // The job's own result tells the caller what happened; the thread lives on.
        }
        job.work = nullptr;
        std::unique_lock lock(shared->mutex);
        // Idle before the caller hears of the end, so a caller told "done" finds this thread
        // free for its next call.
        ++shared->idle;
        {
            std::lock_guard finished(job.completion->mutex);
            job.completion->finished = true;
        }
        job.completion->finished_signal.notify_all();
        job.completion = nullptr;
        shared->work.wait(lock, [&] { return !shared->jobs.empty(); });
        // The caller that queued this job already took this thread off the idle count.
        job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
    }
}

}  // namespace

BoundedCallThreads::BoundedCallThreads(std::size_t threads, std::string name_prefix)
    : shared_(std::make_shared<Shared>()) {
    shared_->capacity = threads;
    shared_->name_prefix = std::move(name_prefix);
}

BoundedCallThreads::Result BoundedCallThreads::run(std::function<void()> job, std::chrono::nanoseconds timeout) {
    auto completion = std::make_shared<Completion>();
    Job wrapped{std::move(job), completion};
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->idle > 0) {
            --shared_->idle;
            shared_->jobs.push_back(std::move(wrapped));
            shared_->work.notify_one();
        } else if (shared_->started < shared_->capacity) {
            try {
                std::thread thread(serve, shared_, std::move(wrapped));
                const std::string name = fmt::format("{}{}", shared_->name_prefix, shared_->started);
                (void)::pthread_setname_np(thread.native_handle(), name.c_str());
                thread.detach();
            } catch (const std::system_error&) {
                return Result::Refused;
            }
            ++shared_->started;
        } else {
            return Result::Refused;
        }
    }
    std::unique_lock lock(completion->mutex);
    const bool finished = completion->finished_signal.wait_for(lock, timeout, [&] { return completion->finished; });
    return finished ? Result::Done : Result::TimedOut;
}

std::size_t BoundedCallThreads::started() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->started;
}

std::size_t BoundedCallThreads::busy() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->started - shared_->idle;
}

// ---- the hosts database ----

namespace {

// The tool's lookup grows its buffer without end; an entry beyond this is left to the tool.
constexpr std::size_t MAX_HOSTS_ENTRY_BYTES = std::size_t{1} << 20;

// printf's "%s" of a null pointer, as the tool prints it.
std::string_view printed(const char* text) { return text != nullptr ? std::string_view(text) : "(null)"; }

BoundedCallThreads& hosts_lookup_threads() {
    // Never destroyed: a thread may still be inside a lookup when the process ends.
    static BoundedCallThreads* const THREADS = new BoundedCallThreads(4, "qv-hosts-db-");
    return *THREADS;
}

}  // namespace

HostsDatabaseReply hosts_database_by_address_blocking(std::string_view text) {
    // The tool receives the text as a C string.
    if (text.find('\0') != std::string_view::npos) return {};
    const std::string key(text);
    std::array<unsigned char, 16> address{};
    int family = AF_INET6;
    socklen_t length = 16;
    if (::inet_pton(AF_INET6, key.c_str(), address.data()) <= 0) {
        if (::inet_pton(AF_INET, key.c_str(), address.data()) <= 0) return {};
        family = AF_INET;
        length = 4;
    }
    std::vector<char> buffer(1024);
    hostent entry{};
    hostent* found = nullptr;
    int h_error = 0;
    for (;;) {
        const int status = ::gethostbyaddr_r(address.data(), length, family, &entry, buffer.data(), buffer.size(),
                                             &found, &h_error);
        if (status != ERANGE) break;
        if (buffer.size() >= MAX_HOSTS_ENTRY_BYTES) return {};
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) return {AskOutcome::Answered, 2, {}};

    // One line per address of the entry: the address padded to 15 columns, the name, aliases.
    std::string output;
    for (char** item = found->h_addr_list; item != nullptr && *item != nullptr; ++item) {
        std::array<char, INET6_ADDRSTRLEN> text_form{};
        const char* shown = ::inet_ntop(found->h_addrtype, *item, text_form.data(), text_form.size());
        output += fmt::format("{:<15} {}", printed(shown), printed(found->h_name));
        for (char** alias = found->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
            output += ' ';
            output += *alias;
        }
        output += '\n';
    }
    return {AskOutcome::Answered, 0, std::move(output)};
}

HostsDatabaseReply hosts_database_by_address(std::string_view text, std::chrono::nanoseconds timeout) {
    auto reply = std::make_shared<HostsDatabaseReply>();
    const auto result = hosts_lookup_threads().run(
        [reply, key = std::string(text)] { *reply = hosts_database_by_address_blocking(key); }, timeout);
    switch (result) {
        case BoundedCallThreads::Result::Done:
            return std::move(*reply);
        case BoundedCallThreads::Result::TimedOut:
            return {AskOutcome::TimedOut, 0, {}};
        case BoundedCallThreads::Result::Refused:
            break;
    }
    return {};
}

// ---- the PTR question ----

std::string reverse_query_name(const IpAddress& address) {
    const auto bytes = address.bytes();
    std::string name;
    if (address.is_v4()) {
        for (std::size_t i = bytes.size(); i-- > 0;) name += fmt::format("{}.", bytes[i]);
        return name + "in-addr.arpa";
    }
    constexpr std::string_view DIGITS = "0123456789abcdef";
    for (std::size_t i = bytes.size(); i-- > 0;) {
        name += DIGITS[bytes[i] & 0x0f];
        name += '.';
        name += DIGITS[bytes[i] >> 4];
        name += '.';
    }
    return name + "ip6.arpa";
}

PointerReply pointer_reply_from_answer(std::span<const std::uint8_t> message) {
    const PointerReply no_name{AskOutcome::Answered, std::nullopt};
    ns_msg parsed{};
    if (message.size() > 65535 || ::ns_initparse(message.data(), static_cast<int>(message.size()), &parsed) != 0) {
        return no_name;
    }
    if (::ns_msg_getflag(parsed, ns_f_tc) != 0) return {AskOutcome::NotAsked, std::nullopt};
    if (::ns_msg_getflag(parsed, ns_f_rcode) != ns_r_noerror) return no_name;

    // The tool prints the answer section in order, so its first PTR line is the first PTR
    // record; a record of another class makes the whole message one it does not read.
    const int count = ns_msg_count(parsed, ns_s_an);
    std::optional<std::string> first;
    for (int i = 0; i < count; ++i) {
        ns_rr record{};
        if (::ns_parserr(&parsed, ns_s_an, i, &record) != 0) return no_name;
        if (ns_rr_class(record) != ns_c_in) return no_name;
        if (ns_rr_type(record) != ns_t_ptr || first) continue;
        std::array<char, NS_MAXDNAME> target{};
        const int used = ::dn_expand(ns_msg_base(parsed), ns_msg_end(parsed), ns_rr_rdata(record), target.data(),
                                     static_cast<int>(target.size()));
        // The record's data must be exactly one name.
        if (used < 0 || used != ns_rr_rdlen(record)) return no_name;
        first = std::string(target.data());
    }
    if (first) {
        // The tool prints every name with its final dot, the root as "." alone.
        if (*first != ".") *first += '.';
        return {AskOutcome::Answered, std::move(first)};
    }
    return no_name;
}

namespace {

constexpr std::uint8_t RCODE_SERVFAIL = 2;

// The name servers of the resolver configuration, in its order (IPv4 and IPv6).
std::vector<quillvane_support::SocketAddress> configured_name_servers(const struct __res_state& state) {
    std::vector<quillvane_support::SocketAddress> servers;
    for (int i = 0; i < state.nscount && i < MAXNS; ++i) {
        const sockaddr_in& v4 = state.nsaddr_list[i];
        if (v4.sin_family == AF_INET) {
            std::array<std::uint8_t, 4> bytes{};
            std::memcpy(bytes.data(), &v4.sin_addr, 4);
            servers.emplace_back(IpAddress::v4(bytes), ntohs(v4.sin_port));
        } else if (const sockaddr_in6* v6 = state._u._ext.nsaddrs[i]; v6 != nullptr && v6->sin6_family == AF_INET6) {
            std::array<std::uint8_t, 16> bytes{};
            std::memcpy(bytes.data(), &v6->sin6_addr, 16);
            servers.emplace_back(IpAddress::v6(bytes), ntohs(v6->sin6_port), v6->sin6_scope_id);
        }
    }
    return servers;
}

enum class Exchange {
    Reply,     // the answer to the question
    Refused,   // the server cannot be reached or refused the question (ICMP)
    Silent,    // no answer within the server's tries
    TimedOut,  // no answer before the whole question's time ran out
};

// The host tool asks each name server twice, waiting resolv.conf's `timeout:` each time,
// before it passes the question on to the next (`attempts:` changes nothing there).
constexpr int TRIES_PER_SERVER = 2;

// Whether `reply` answers `query`: the same id, the answer bit, and the same question (the
// name compared without regard to case).
bool answers_query(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply) {
    if (reply.size() < query.size() || query.size() < 12) return false;
    if (reply[0] != query[0] || reply[1] != query[1] || (reply[2] & 0x80) == 0) return false;
    if (reply[4] != 0 || reply[5] != 1) return false;
    for (std::size_t i = 12; i < query.size(); ++i) {
        if (std::tolower(reply[i]) != std::tolower(query[i])) return false;
    }
    return true;
}

// One question to one server over a connected UDP socket: sent up to TRIES_PER_SERVER
// times, each waiting `per_try` for the answer (to any of the sends), never past `deadline`.
Exchange exchange(const quillvane_support::SocketAddress& server, std::span<const std::uint8_t> query,
                  std::vector<std::uint8_t>& reply, std::chrono::nanoseconds per_try,
                  std::chrono::steady_clock::time_point deadline) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (server.ip().is_v4()) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(server.port());
        std::memcpy(&v4.sin_addr, server.ip().bytes().data(), 4);
        std::memcpy(&storage, &v4, sizeof v4);
        length = sizeof v4;
    } else {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(server.port());
        v6.sin6_scope_id = server.scope_id();
        std::memcpy(&v6.sin6_addr, server.ip().bytes().data(), 16);
        std::memcpy(&storage, &v6, sizeof v6);
        length = sizeof v6;
    }
    const quillvane_support::UniqueFd socket(
        ::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        return Exchange::Refused;
    }
    reply.resize(65536);
    for (int attempt = 0; attempt < TRIES_PER_SERVER; ++attempt) {
        if (std::chrono::steady_clock::now() >= deadline) return Exchange::TimedOut;
        if (::send(socket.get(), query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size())) {
            return Exchange::Refused;
        }
        const auto try_end = std::min(deadline, std::chrono::steady_clock::now() + per_try);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return Exchange::TimedOut;
            if (now >= try_end) break;
            pollfd entry{socket.get(), POLLIN, 0};
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(try_end - now).count();
            const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(wait, 60'000)));
            if (ready < 0 && errno != EINTR) return Exchange::Refused;
            if (ready <= 0) continue;
            const ssize_t got = ::recv(socket.get(), reply.data(), reply.size(), 0);
            if (got < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return Exchange::Refused;
            }
            // Anything but the answer to this question is ignored, as the tool ignores it.
            if (answers_query(query, std::span(reply.data(), static_cast<std::size_t>(got)))) {
                reply.resize(static_cast<std::size_t>(got));
                return Exchange::Reply;
            }
        }
    }
    return Exchange::Silent;
}

}  // namespace

PointerReply query_pointer(const IpAddress& address, const PointerQuerySettings& settings) {
    const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (::res_ninit(&state) != 0) return {};
    struct Close {
        res_state state;
        ~Close() { ::res_nclose(state); }
    } close{&state};
    const std::vector<quillvane_support::SocketAddress> servers =
        settings.nameserver ? std::vector{*settings.nameserver} : configured_name_servers(state);

    const std::string name = reverse_query_name(address);
    std::array<std::uint8_t, NS_PACKETSZ> query{};
    const int query_length = ::res_nmkquery(&state, ns_o_query, name.c_str(), ns_c_in, ns_t_ptr, nullptr, 0,
                                            nullptr, query.data(), static_cast<int>(query.size()));
    if (query_length <= 0) return {};
    const std::span<const std::uint8_t> question(query.data(), static_cast<std::size_t>(query_length));

    // The servers in order, as the tool asks them: one that cannot be reached, stays silent
    // through its tries or answers SERVFAIL passes the question on to the next, as long as
    // the question's time lasts. The resolver reads `timeout:` as whole seconds.
    const std::chrono::nanoseconds per_try =
        settings.server_timeout.value_or(std::chrono::seconds(std::max(1, state.retrans)));
    std::vector<std::uint8_t> reply;
    for (const auto& server : servers) {
        const Exchange result = exchange(server, question, reply, per_try, deadline);
        if (result == Exchange::TimedOut) return {AskOutcome::TimedOut, std::nullopt};
        if (result == Exchange::Refused || result == Exchange::Silent) continue;
        if ((reply[3] & 0x0f) == RCODE_SERVFAIL && (reply[2] & 0x02) == 0) continue;
        return pointer_reply_from_answer(reply);
    }
    // No server answered, or none but with SERVFAIL: the tool gives up without a name.
    return {AskOutcome::Answered, std::nullopt};
}

}  // namespace quillvane_platform_network::name_lookups
