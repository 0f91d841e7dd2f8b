// Reverse names asked of the system inside this process instead of through a tool process:
// the hosts database by address (the name service switch, exactly as `getent hosts <address>`
// asks it and in the form it prints) on a few threads of its own, each call waited for up to
// a time-out; and the one PTR question of `host <address>`, sent over UDP to the resolver
// configuration's name servers. On Linux: gethostbyaddr_r; res_ninit for the name servers,
// res_nmkquery for the question, ns_parserr and dn_expand for the answer, and a connected UDP
// socket per server with a deadline (the library's own exchange would retry a truncated
// answer over TCP, where it waits without any time-out).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillvane_support/address.hpp"

namespace quillvane_platform_network::name_lookups {

// How a question asked in this process ended.
enum class AskOutcome {
    Answered,  // the reply holds what the tool would have given
    TimedOut,  // no answer within the time-out, as a tool killed at its time-out
    NotAsked,  // this process cannot give the tool's answer here: ask the tool
};

// ---- a few threads for blocking calls ----

// Runs blocking calls on up to `threads` threads of its own (started on first need, named
// "<prefix><index>") and waits for each up to its time-out. A call that outlives its time-out
// keeps its thread until it returns; while every thread is held, further calls are refused
// at once. The threads never end; the pool must outlive every call (a process-wide pool).
class BoundedCallThreads {
public:
    BoundedCallThreads(std::size_t threads, std::string name_prefix);
    BoundedCallThreads(const BoundedCallThreads&) = delete;
    BoundedCallThreads& operator=(const BoundedCallThreads&) = delete;

    enum class Result { Done, TimedOut, Refused };

    // Runs `job` on an idle thread and waits until it returned or `timeout` passed. Done
    // means the job returned (whatever it stored); after TimedOut the job still runs and
    // must only touch what it owns.
    Result run(std::function<void()> job, std::chrono::nanoseconds timeout);

    // Threads started so far, and those running a call.
    std::size_t started() const;
    std::size_t busy() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// ---- the hosts database ----

// What `getent hosts <text>` prints on standard output and its exit code (0: found, 2: not
// found) when `outcome` is Answered.
struct HostsDatabaseReply {
    AskOutcome outcome = AskOutcome::NotAsked;
    int exit_code = 0;
    std::string output;
};

// The hosts database's entry for the address in `text` (read by inet_pton as IPv6, else as
// IPv4, as the tool reads it), on the calling thread, without a time-out. NotAsked for a text
// that is no address (the tool would look it up as a name) or an entry too large to read.
HostsDatabaseReply hosts_database_by_address_blocking(std::string_view text);

// The same on the process-wide lookup threads ("qv-hosts-db-N", 4 at most), waiting up to
// `timeout`; NotAsked while every thread is held by a lookup that ran past its time-out.
HostsDatabaseReply hosts_database_by_address(std::string_view text, std::chrono::nanoseconds timeout);

// ---- the PTR question ----

struct PointerQuerySettings {
    // In place of the resolver configuration's name servers.
    std::optional<quillvane_support::SocketAddress> nameserver;
    // For the whole question.
    std::chrono::nanoseconds timeout = std::chrono::seconds(3);
    // In place of the configuration's time-out (`timeout:`) of one try of one server.
    std::optional<std::chrono::nanoseconds> server_timeout;
};

// The answer of the PTR question as the host tool reads it, when `outcome` is Answered: the
// target of the first PTR record of the answer section, in the tool's text form (special
// characters escaped, the final dot included); none when the answer's code is not NOERROR,
// it holds no PTR record, it is malformed (a record of a class other than IN included), or no
// name server could be reached.
struct PointerReply {
    AskOutcome outcome = AskOutcome::NotAsked;
    std::optional<std::string> target;
};

// Asks the PTR question of `address` (in-addr.arpa or ip6.arpa) over UDP of the name servers
// in order, as the tool asks them: each server is asked twice at most, each try waiting the
// configuration's per-server time-out; one that cannot be reached, refuses the datagram,
// stays silent through its tries or answers SERVFAIL passes the question on to the next; the
// first other answer is read. All of it within the question's time-out: TimedOut when that
// runs out while a server is silent; NotAsked when the answer was truncated (the tool asks
// again over TCP) or the resolver could not be set up.
PointerReply query_pointer(const quillvane_support::IpAddress& address, const PointerQuerySettings& settings = {});

// The question name of the PTR query for `address`, without the final dot
// ("4.100.51.198.in-addr.arpa", 32 nibbles and "ip6.arpa" for IPv6).
std::string reverse_query_name(const quillvane_support::IpAddress& address);

// The reply of a DNS answer message read as the host tool reads it (see PointerReply); the
// TC bit gives NotAsked.
PointerReply pointer_reply_from_answer(std::span<const std::uint8_t> message);

}  // namespace quillvane_platform_network::name_lookups
