// A private network for access-discovery tests: the calling thread moves into a fresh network
// namespace (the "helper side") joined by a veth pair to a second namespace (the "network
// side") that holds the gateway, STUN servers, UPnP devices and a DNS server as small
// responders run by the test. Nothing can reach the machine's own network: both namespaces
// are new and have no other links. The caller's namespace is restored when the lab ends.
//
// Helper side: veth qvh 198.18.77.2/24 and fd77::2/64, default routes via 198.18.77.1 and the
// link-local router fe80::1. Network side: veth qvr 198.18.77.1/24, fd77::1/64, fe80::1; on its
// loopback the STUN servers 198.18.78.1-6 and fd77:1::1-6, further UPnP devices 198.18.77.3-9 on
// the veth, and the DNS server 198.18.77.53.
// The IPv4 side uses the benchmarking range 198.18.0.0/15 so that nothing the lab sends could
// reach a real host. The IPv6 side keeps unique-local fd77::/16 on purpose: how the helper sorts
// its unique-local addresses apart from its global ones (and which source it picks for the STUN
// servers) is what the tests check, and those addresses exist only inside the lab's namespaces.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillvane_support/address.hpp"
#include "quillvane_support/channel.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_platform_network::test_support {

using quillvane_support::IpAddress;
using quillvane_support::SocketAddress;
using quillvane_support::UniqueFd;
using Bytes = std::vector<std::uint8_t>;

inline IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }
inline SocketAddress sock(std::string_view text, std::uint16_t port) { return SocketAddress(ip(text), port); }

inline constexpr std::string_view HELPER_V4 = "198.18.77.2";
inline constexpr std::string_view HELPER_V6 = "fd77::2";
inline constexpr std::string_view GATEWAY_V4 = "198.18.77.1";
inline constexpr std::string_view ROUTER_LINK_LOCAL = "fe80::1";
inline constexpr std::string_view DNS_SERVER = "198.18.77.53";

// The STUN server addresses of the network side, one per built-in entry.
inline std::string stun_v4_address(std::size_t index) { return "198.18.78." + std::to_string(index + 1); }
inline std::string stun_v6_address(std::size_t index) { return "fd77:1::" + std::to_string(index + 1); }
// Further UPnP devices on the link (index 0 is the gateway).
inline std::string device_address(std::size_t index) {
    return index == 0 ? std::string(GATEWAY_V4) : "198.18.77." + std::to_string(index + 2);
}

// ---- sockets of the responders ----

namespace detail {

inline std::pair<sockaddr_storage, socklen_t> raw_address(const SocketAddress& address) {
    sockaddr_storage storage{};
    if (address.ip().is_v4()) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(address.port());
        std::memcpy(&v4.sin_addr, address.ip().bytes().data(), 4);
        std::memcpy(&storage, &v4, sizeof v4);
        return {storage, sizeof v4};
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port());
    std::memcpy(&v6.sin6_addr, address.ip().bytes().data(), 16);
    std::memcpy(&storage, &v6, sizeof v6);
    return {storage, sizeof v6};
}

inline SocketAddress from_raw(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &storage, sizeof v4);
        std::array<std::uint8_t, 4> bytes;
        std::memcpy(bytes.data(), &v4.sin_addr, 4);
        return SocketAddress(IpAddress::v4(bytes), ntohs(v4.sin_port));
    }
    sockaddr_in6 v6;
    std::memcpy(&v6, &storage, sizeof v6);
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, 16);
    return SocketAddress(IpAddress::v6(bytes), ntohs(v6.sin6_port));
}

inline UniqueFd bound_socket(const SocketAddress& address, int type) {
    UniqueFd fd(::socket(address.ip().is_v4() ? AF_INET : AF_INET6, type | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto [storage, length] = raw_address(address);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return UniqueFd();
    return fd;
}

inline bool send_datagram(int fd, std::span<const std::uint8_t> bytes, const SocketAddress& to) {
    auto [storage, length] = raw_address(to);
    return ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&storage),
                    length) == static_cast<ssize_t>(bytes.size());
}

inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace detail

// ---- UDP responder ----

struct UdpReply {
    Bytes bytes;
    // Sent from this address (a fresh socket bound to it) instead of the responder's own.
    std::optional<SocketAddress> from;
};

struct Datagram {
    Bytes bytes;
    SocketAddress sender;
};

// Answers each datagram on its own thread with what the handler gives, and keeps everything
// it received. The thread calls the handler until the responder is destroyed.
class UdpResponder {
public:
    using Handler = std::function<std::vector<UdpReply>(const Datagram&)>;

    // `group`: an IPv4 multicast group to join on the interface of `join_on`.
    UdpResponder(SocketAddress bind, Handler handler, std::optional<IpAddress> group = std::nullopt,
                 std::optional<IpAddress> join_on = std::nullopt)
        : handler_(std::move(handler)), stop_(::eventfd(0, EFD_CLOEXEC)) {
        fd_ = detail::bound_socket(bind, SOCK_DGRAM);
        if (fd_ && group) {
            ip_mreq request{};
            std::memcpy(&request.imr_multiaddr, group->bytes().data(), 4);
            if (join_on) std::memcpy(&request.imr_interface, join_on->bytes().data(), 4);
            if (::setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) fd_.reset();
        }
        if (fd_) thread_ = std::thread([this] { loop(); });
    }
    UdpResponder(const UdpResponder&) = delete;
    ~UdpResponder() {
        const std::uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);
        if (thread_.joinable()) thread_.join();
    }

    bool ok() const { return fd_.valid(); }
    std::vector<Datagram> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Waits until at least `count` datagrams arrived.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
    }

private:
    void loop() {
        std::array<std::uint8_t, 65536> buffer{};
        for (;;) {
            pollfd entries[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) continue;
            if (entries[1].revents != 0) return;
            sockaddr_storage storage{};
            socklen_t length = sizeof storage;
            const ssize_t got =
                ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&storage), &length);
            if (got < 0) continue;
            const Datagram datagram{Bytes(buffer.begin(), buffer.begin() + got), detail::from_raw(storage)};
            // Kept before answering, so a caller that has its answer finds its request here.
            {
                std::lock_guard lock(mutex_);
                received_.push_back(datagram);
            }
            arrived_.notify_all();
            const auto replies = handler_ ? handler_(datagram) : std::vector<UdpReply>{};
            for (const UdpReply& reply : replies) {
                if (reply.from) {
                    UniqueFd other = detail::bound_socket(*reply.from, SOCK_DGRAM);
                    if (other) detail::send_datagram(other.get(), reply.bytes, datagram.sender);
                } else {
                    detail::send_datagram(fd_.get(), reply.bytes, datagram.sender);
                }
            }
        }
    }

    Handler handler_;
    UniqueFd fd_;
    UniqueFd stop_;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Datagram> received_;
};

// ---- HTTP responder ----

struct HttpAnswer {
    std::string bytes;
    // Keep the connection open after the answer until the responder stops.
    bool hold_open = false;
};

// Serves one request per connection: reads the request head and its Content-Length body,
// keeps the request bytes, writes the handler's answer and closes. The thread calls the
// handler until the responder is destroyed.
class HttpResponder {
public:
    using Handler = std::function<HttpAnswer(const std::string& request)>;

    HttpResponder(SocketAddress bind, Handler handler) : handler_(std::move(handler)), stop_(::eventfd(0, EFD_CLOEXEC)) {
        fd_ = detail::bound_socket(bind, SOCK_STREAM);
        if (fd_ && ::listen(fd_.get(), 16) != 0) fd_.reset();
        if (fd_) thread_ = std::thread([this] { loop(); });
    }
    HttpResponder(const HttpResponder&) = delete;
    ~HttpResponder() {
        const std::uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);
        if (thread_.joinable()) thread_.join();
    }

    bool ok() const { return fd_.valid(); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    bool stopping(int timeout_ms) const {
        pollfd entry{stop_.get(), POLLIN, 0};
        return ::poll(&entry, 1, timeout_ms) > 0;
    }

    static std::optional<std::string> read_request(int fd, const UniqueFd& stop) {
        std::string request;
        char buffer[4096];
        for (;;) {
            const std::size_t head_end = request.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::size_t body = 0;
                const std::size_t header = request.find("Content-Length: ");
                if (header != std::string::npos && header < head_end) body = std::stoul(request.substr(header + 16));
                if (request.size() >= head_end + 4 + body) return request;
            }
            pollfd entries[2] = {{fd, POLLIN, 0}, {stop.get(), POLLIN, 0}};
            if (::poll(entries, 2, 5000) <= 0 || entries[1].revents != 0) return std::nullopt;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return std::nullopt;
            request.append(buffer, static_cast<std::size_t>(got));
        }
    }

    void loop() {
        std::vector<UniqueFd> held;
        for (;;) {
            pollfd entries[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) continue;
            if (entries[1].revents != 0) return;
            UniqueFd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) continue;
            auto request = read_request(connection.get(), stop_);
            if (!request) continue;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(*request);
            }
            const HttpAnswer answer = handler_(*request);
            std::size_t sent = 0;
            while (sent < answer.bytes.size()) {
                const ssize_t n =
                    ::send(connection.get(), answer.bytes.data() + sent, answer.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            if (answer.hold_open) held.push_back(std::move(connection));
        }
    }

    Handler handler_;
    UniqueFd fd_;
    UniqueFd stop_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// ---- protocol answers ----

// A STUN attribute of a Binding success response.
struct StunAttribute {
    std::uint16_t type;
    Bytes value;
};

inline Bytes stun_address_value(const SocketAddress& address, bool xored, std::span<const std::uint8_t> transaction) {
    static constexpr std::array<std::uint8_t, 4> COOKIE = {0x21, 0x12, 0xa4, 0x42};
    Bytes value = {0, static_cast<std::uint8_t>(address.ip().is_v4() ? 1 : 2)};
    std::uint16_t port = address.port();
    if (xored) port ^= 0x2112;
    value.push_back(static_cast<std::uint8_t>(port >> 8));
    value.push_back(static_cast<std::uint8_t>(port));
    const auto bytes = address.ip().bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::uint8_t mask = 0;
        if (xored) mask = i < 4 ? COOKIE[i] : transaction[i - 4];
        value.push_back(static_cast<std::uint8_t>(bytes[i] ^ mask));
    }
    return value;
}

inline StunAttribute mapped_address(const SocketAddress& address) {
    return {0x0001, stun_address_value(address, false, {})};
}
inline StunAttribute xor_mapped_address(const SocketAddress& address, std::span<const std::uint8_t> transaction) {
    return {0x0020, stun_address_value(address, true, transaction)};
}

// A Binding success response with the transaction identifier and the attributes (each padded
// to four bytes).
inline Bytes stun_success(std::span<const std::uint8_t> transaction, const std::vector<StunAttribute>& attributes) {
    Bytes message = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
    message.insert(message.end(), transaction.begin(), transaction.end());
    for (const StunAttribute& attribute : attributes) {
        message.push_back(static_cast<std::uint8_t>(attribute.type >> 8));
        message.push_back(static_cast<std::uint8_t>(attribute.type));
        message.push_back(static_cast<std::uint8_t>(attribute.value.size() >> 8));
        message.push_back(static_cast<std::uint8_t>(attribute.value.size()));
        message.insert(message.end(), attribute.value.begin(), attribute.value.end());
        while (message.size() % 4 != 0) message.push_back(0);
    }
    const std::size_t length = message.size() - 20;
    message[2] = static_cast<std::uint8_t>(length >> 8);
    message[3] = static_cast<std::uint8_t>(length);
    return message;
}

// The transaction identifier of a Binding request (empty when it is not one).
inline Bytes stun_request_transaction(const Bytes& request) {
    if (request.size() != 20 || request[0] != 0 || request[1] != 1) return {};
    return Bytes(request.begin() + 8, request.end());
}

// A STUN server that reports the sender's own address (no translation) or `public_address`.
inline UdpResponder::Handler stun_server(std::optional<SocketAddress> public_address = std::nullopt) {
    return [public_address](const Datagram& request) -> std::vector<UdpReply> {
        const Bytes transaction = stun_request_transaction(request.bytes);
        if (transaction.empty()) return {};
        const SocketAddress seen = public_address.value_or(request.sender);
        return {{stun_success(transaction, {xor_mapped_address(seen, transaction)}), std::nullopt}};
    };
}

inline Bytes nat_pmp_external_answer(std::string_view external) {
    Bytes answer = {0, 128, 0, 0, 0, 0, 0x10, 0};
    const IpAddress parsed = ip(external);
    const auto bytes = parsed.bytes();
    answer.insert(answer.end(), bytes.begin(), bytes.end());
    return answer;
}

inline Bytes nat_pmp_mapping_answer(std::uint16_t internal, std::uint16_t external) {
    return {0,
            0x81,
            0,
            0,
            0,
            0,
            0x10,
            0,
            static_cast<std::uint8_t>(internal >> 8),
            static_cast<std::uint8_t>(internal),
            static_cast<std::uint8_t>(external >> 8),
            static_cast<std::uint8_t>(external),
            0,
            0,
            0,
            60};
}

// The PCP MAP answer to a request: same nonce, protocol and internal port, the given
// external address (IPv4-mapped) and port.
inline Bytes pcp_map_answer(const Bytes& request, std::string_view external, std::uint16_t external_port) {
    Bytes answer(60, 0);
    if (request.size() < 60) return answer;
    answer[0] = 2;
    answer[1] = 0x81;
    answer[7] = 60;
    std::copy(request.begin() + 24, request.begin() + 44, answer.begin() + 24);
    answer[42] = static_cast<std::uint8_t>(external_port >> 8);
    answer[43] = static_cast<std::uint8_t>(external_port);
    answer[54] = 0xff;
    answer[55] = 0xff;
    const IpAddress parsed = ip(external);
    const auto bytes = parsed.bytes();
    std::copy(bytes.begin(), bytes.end(), answer.begin() + 56);
    return answer;
}

// A gateway that answers NAT-PMP and PCP as a NAT with public address `external`, mapping
// every internal port to `external_port`.
inline UdpResponder::Handler nat_gateway(std::string external, std::uint16_t external_port) {
    return [external, external_port](const Datagram& request) -> std::vector<UdpReply> {
        const Bytes& bytes = request.bytes;
        if (bytes.size() == 2 && bytes[0] == 0 && bytes[1] == 0) return {{nat_pmp_external_answer(external)}};
        if (bytes.size() == 12 && bytes[0] == 0 && bytes[1] == 1) {
            return {{nat_pmp_mapping_answer(static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]), external_port)}};
        }
        if (bytes.size() == 60 && bytes[0] == 2 && bytes[1] == 1) return {{pcp_map_answer(bytes, external, external_port)}};
        return {};
    };
}

// A DNS server that answers the AAAA question for ipv4only.arpa with `addresses` and every
// other question with no records.
inline UdpResponder::Handler dns_server(std::vector<std::string> addresses) {
    return [addresses](const Datagram& request) -> std::vector<UdpReply> {
        static constexpr std::string_view WELL_KNOWN = "\x08ipv4only\x04" "arpa";
        const Bytes& query = request.bytes;
        if (query.size() < 12) return {};
        std::size_t end = 12;
        while (end < query.size() && query[end] != 0) end += query[end] + 1;
        end += 5;
        if (end > query.size()) return {};
        std::string name(query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(end) - 5);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool aaaa = query[end - 4] == 0 && query[end - 3] == 28 && name == WELL_KNOWN;
        Bytes answer(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
        answer[2] = 0x81;
        answer[3] = 0x80;
        answer[6] = 0;
        answer[7] = aaaa ? static_cast<std::uint8_t>(addresses.size()) : 0;
        answer[8] = answer[9] = answer[10] = answer[11] = 0;
        if (aaaa) {
            for (const std::string& text : addresses) {
                const Bytes record = {0xc0, 0x0c, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16};
                answer.insert(answer.end(), record.begin(), record.end());
                const IpAddress parsed = ip(text);
                const auto bytes = parsed.bytes();
                answer.insert(answer.end(), bytes.begin(), bytes.end());
            }
        }
        return {{answer}};
    };
}

inline std::string ssdp_answer(std::string_view location, std::string_view search_target =
                                                              "urn:schemas-upnp-org:device:InternetGatewayDevice:1") {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + std::string(search_target) +
           "\r\nUSN: uuid:test::" + std::string(search_target) + "\r\nEXT:\r\nSERVER: test/1.0 UPnP/1.1\r\nLOCATION: " +
           std::string(location) + "\r\n\r\n";
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string http_ok(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

inline std::string igd_description(std::string_view service_type, std::string_view control_url) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
           "urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><serviceList><service><serviceType>"
           "urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType><controlURL>/l3f</controlURL></service>"
           "<service><serviceType>" +
           std::string(service_type) + "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
           "<controlURL>" + std::string(control_url) + "</controlURL></service></serviceList></device></root>";
}

inline std::string external_address_answer(std::string_view address) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
           "<NewExternalIPAddress>" +
           std::string(address) + "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
}

// A UPnP gateway device on `device`:`port`: its description at /rootDesc.xml names a
// WANIPConnection:1 service with control URL /ctl/IPConn, whose GetExternalIPAddress
// answers `external`.
inline HttpResponder::Handler igd_device(std::string external, std::string control_url = "/ctl/IPConn") {
    return [external, control_url](const std::string& request) -> HttpAnswer {
        if (request.starts_with("GET ")) {
            return {http_ok(igd_description("urn:schemas-upnp-org:service:WANIPConnection:1", control_url))};
        }
        return {http_ok(external_address_answer(external))};
    };
}

// ---- the lab ----

class AccessLab {
public:
    static std::optional<std::string> unavailable() {
        if (::geteuid() != 0) return std::string("needs root for network namespaces");
        return std::nullopt;
    }

    // Moves the calling thread into the helper side and builds both sides; a failure names
    // the step.
    static quillvane_support::Result<std::unique_ptr<AccessLab>> create() {
        if (auto reason = unavailable()) return quillvane_support::error(*reason);
        std::unique_ptr<AccessLab> lab(new AccessLab());
        lab->original_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        if (!lab->original_) return quillvane_support::error("cannot open the current network namespace");
        if (::unshare(CLONE_NEWNET) != 0) return quillvane_support::error("unshare of the helper side failed");
        lab->entered_ = true;
        lab->network_side_ = std::thread([raw = lab.get()] { raw->serve_network_side(); });
        const pid_t network_tid = lab->network_tid_.get_future().get();
        if (network_tid <= 0) return quillvane_support::error("unshare of the network side failed");
        const std::string helper_setup[] = {
            "sysctl -qw net.ipv6.conf.all.accept_dad=0",
            "sysctl -qw net.ipv6.conf.default.accept_dad=0",
            "ip link set lo up",
            "ip link add qvh type veth peer name qvr",
            "ip link set qvr netns " + std::to_string(network_tid),
            "ip addr add 198.18.77.2/24 dev qvh",
            "ip -6 addr add fd77::2/64 dev qvh nodad",
            "ip link set qvh up",
            "ip route add default via 198.18.77.1 dev qvh",
            "ip -6 route add default via fe80::1 dev qvh",
        };
        for (const std::string& command : helper_setup) {
            if (!detail::run(command)) return quillvane_support::error("helper side: " + command);
        }
        std::vector<std::string> network_setup = {
            "sysctl -qw net.ipv6.conf.all.accept_dad=0",
            "sysctl -qw net.ipv6.conf.default.accept_dad=0",
            "ip link set lo up",
            "ip addr add 198.18.77.1/24 dev qvr",
            "ip addr add 198.18.77.53/32 dev lo",
            "ip -6 addr add fd77::1/64 dev qvr nodad",
            "ip -6 addr add fe80::1/64 dev qvr nodad",
            "ip link set qvr up",
        };
        for (std::size_t i = 0; i < 6; ++i) {
            network_setup.push_back("ip addr add " + stun_v4_address(i) + "/32 dev lo");
            network_setup.push_back("ip -6 addr add " + stun_v6_address(i) + "/128 dev lo nodad");
        }
        for (std::size_t i = 1; i < 8; ++i) network_setup.push_back("ip addr add " + device_address(i) + "/32 dev qvr");
        for (const std::string& command : network_setup) {
            const bool done = lab->in_network_side([&] { return detail::run(command); });
            if (!done) return quillvane_support::error("network side: " + command);
        }
        return lab;
    }

    AccessLab(const AccessLab&) = delete;
    ~AccessLab() {
        jobs_.close();
        if (network_side_.joinable()) network_side_.join();
        if (entered_ && original_) (void)::setns(original_.get(), CLONE_NEWNET);
    }

    // Runs `job` on the network side's thread (sockets it makes live there) and gives its
    // result.
    template <class Job>
    std::invoke_result_t<Job> in_network_side(Job&& job) {
        using Value = std::invoke_result_t<Job>;
        auto task = std::make_shared<std::packaged_task<Value()>>(std::forward<Job>(job));
        auto result = task->get_future();
        (void)jobs_.try_send([task] { (*task)(); });
        return result.get();
    }

    // Starts a responder on the network side. It answers until the handle is dropped, which
    // stops its thread: keep the handle in the scope whose values the handler refers to
    // (declared after them), so that the responder has stopped before they go. A handle
    // that is not kept stops the responder at once.
    [[nodiscard]] std::unique_ptr<UdpResponder> udp(SocketAddress bind, UdpResponder::Handler handler,
                                                    std::optional<IpAddress> group = std::nullopt,
                                                    std::optional<IpAddress> join_on = std::nullopt) {
        return in_network_side(
            [&] { return std::make_unique<UdpResponder>(bind, std::move(handler), group, join_on); });
    }
    [[nodiscard]] std::unique_ptr<HttpResponder> http(SocketAddress bind, HttpResponder::Handler handler) {
        return in_network_side([&] { return std::make_unique<HttpResponder>(bind, std::move(handler)); });
    }
    // The SSDP listener of the link: joins the group on the network side's veth.
    [[nodiscard]] std::unique_ptr<UdpResponder> ssdp(UdpResponder::Handler handler) {
        return udp(sock("0.0.0.0", 1900), std::move(handler), ip("239.255.255.250"), ip(GATEWAY_V4));
    }

private:
    AccessLab() = default;

    void serve_network_side() {
        if (::unshare(CLONE_NEWNET) != 0) {
            network_tid_.set_value(-1);
            return;
        }
        network_tid_.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        while (auto job = jobs_.recv()) (*job)();
    }

    UniqueFd original_;
    bool entered_ = false;
    std::promise<pid_t> network_tid_;
    quillvane_support::Channel<std::function<void()>> jobs_;
    std::thread network_side_;
};

// A TCP listener on `server` (network side) that takes connections and never answers them.
// Closing it resets a connection still waiting on it.
inline UniqueFd silent_tcp_listener(AccessLab& lab, const SocketAddress& server) {
    return lab.in_network_side([&] {
        UniqueFd fd = detail::bound_socket(server, SOCK_STREAM);
        if (fd && ::listen(fd.get(), 4) != 0) fd.reset();
        return fd;
    });
}

// A name server that answers every UDP query with the truncation bit set and no records,
// and takes TCP connections on the same address without ever answering them. Closing the
// TCP listener resets a connection still waiting on it.
struct TruncatingNameServer {
    std::unique_ptr<UdpResponder> udp;
    UniqueFd tcp;
};

inline TruncatingNameServer truncating_name_server(AccessLab& lab, const SocketAddress& server) {
    auto udp = lab.udp(server, [](const Datagram& request) -> std::vector<UdpReply> {
        if (request.bytes.size() < 12) return {};
        Bytes answer = request.bytes;
        answer[2] = 0x83;  // response, truncated, recursion desired
        answer[3] = 0x80;
        return {{answer}};
    });
    return {std::move(udp), silent_tcp_listener(lab, server)};
}

namespace detail {

// Runs `prepare` and then `lookup` on a new thread of the helper side, and gives the lookup's
// result when it ends within `limit`; none when it is still waiting then (or `prepare`
// failed). `release` is closed in both cases, which ends a lookup waiting on it.
template <class Prepare, class Lookup>
std::optional<std::invoke_result_t<Lookup>> lookup_on_thread_ending_within(UniqueFd& release,
                                                                          std::chrono::milliseconds limit,
                                                                          Prepare prepare, Lookup lookup) {
    using Value = std::invoke_result_t<Lookup>;
    std::promise<std::optional<Value>> found;
    auto answer = found.get_future();
    std::thread thread([&] {
        if (!prepare()) {
            found.set_value(std::nullopt);
            return;
        }
        found.set_value(lookup());
    });
    const bool ended = answer.wait_for(limit) == std::future_status::ready;
    release.reset();
    thread.join();
    if (!ended) return std::nullopt;
    return answer.get();
}

}  // namespace detail

// The resolv.conf text that names the name server `address` alone (port 53: the file names
// none), with one try of one second and `options` added.
inline std::string resolv_conf_naming(std::string_view address, std::string_view options = "") {
    return "nameserver " + std::string(address) + "\noptions timeout:1 attempts:1" +
           (options.empty() ? "" : " " + std::string(options)) + "\n";
}

// Runs `lookup` on a new thread of the helper side and gives its result when it ends within
// `limit`; none when it is still waiting then. `release` is closed in both cases, which ends
// a lookup waiting on it.
template <class Lookup>
std::optional<std::invoke_result_t<Lookup>> lookup_ending_within(UniqueFd& release, std::chrono::milliseconds limit,
                                                                Lookup lookup) {
    return detail::lookup_on_thread_ending_within(release, limit, [] { return true; }, lookup);
}

// Binds a new file holding `text` over /etc/resolv.conf, for the calling thread only: it must
// have a mount namespace of its own (see below). A later call lays a new file over it.
inline bool lay_resolv_conf(const std::string& text) {
    // A file laid before is taken away first: its name is gone, and nothing can be mounted
    // over a file without a name.
    thread_local bool laid = false;
    if (laid && ::umount2("/etc/resolv.conf", MNT_DETACH) != 0) return false;
    char path[] = "/tmp/qv-resolv-conf-XXXXXX";
    UniqueFd file(::mkostemp(path, O_CLOEXEC));
    if (!file) return false;
    const bool written = ::write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool bound = written && ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    // The bound file stays reachable through the mount after its name is gone.
    ::unlink(path);
    laid = bound;
    return bound;
}

// Runs `lookup` as above on a thread that sees `resolv_conf` as /etc/resolv.conf: the thread
// gets a mount namespace of its own with that text bound over the file. The rest of the
// process keeps the machine's file.
template <class Lookup>
std::optional<std::invoke_result_t<Lookup>> lookup_with_resolv_conf_ending_within(std::string resolv_conf,
                                                                                 UniqueFd& release,
                                                                                 std::chrono::milliseconds limit,
                                                                                 Lookup lookup) {
    return detail::lookup_on_thread_ending_within(
        release, limit,
        [&] {
            if (::unshare(CLONE_NEWNS) != 0) return false;
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
            return lay_resolv_conf(resolv_conf);
        },
        lookup);
}

// ---- an /etc of a thread's own ----

// An /etc for one thread: in a mount namespace of the thread's own, the machine's /etc under
// a writable layer held in memory. Files written there (resolv.conf replaced by a rename, or
// rewritten in place, as a network manager does it) are seen by that thread and the threads
// it starts, never by the machine. Made and destroyed outside the thread (the destructor
// removes the empty folder the layer was mounted on); the layer goes with the namespace when
// the last of those threads ends.
class PrivateEtc {
public:
    PrivateEtc() {
        char path[] = "/tmp/qv-private-etc-XXXXXX";
        if (::mkdtemp(path) != nullptr) base_ = path;
    }
    PrivateEtc(const PrivateEtc&) = delete;
    PrivateEtc& operator=(const PrivateEtc&) = delete;
    ~PrivateEtc() {
        if (!base_.empty()) ::rmdir(base_.c_str());
    }

    // Moves the calling thread into a mount namespace of its own with the layer over /etc;
    // gives the step that failed, or none.
    std::optional<std::string> enter() const {
        auto failed = [](std::string step) { return step + ": " + std::strerror(errno); };
        if (base_.empty()) return std::string("no folder for the layer");
        if (::unshare(CLONE_NEWNS) != 0) return failed("unshare of a mount namespace");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private mounts");
        if (::mount("qv-etc", base_.c_str(), "tmpfs", 0, "mode=0755") != 0) return failed("tmpfs");
        const std::string upper = base_ + "/upper";
        const std::string work = base_ + "/work";
        if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0) return failed("layer folders");
        const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
        if (::mount("qv-etc", "/etc", "overlay", 0, options.c_str()) != 0) return failed("overlay over /etc");
        return std::nullopt;
    }

private:
    std::string base_;
};

// How a new resolv.conf takes the old one's place.
enum class ResolvConfChange {
    RenamedOver,        // a new file written beside it and renamed over it
    RewrittenInPlace,   // the same file truncated and written again
};

// Puts `text` at /etc/resolv.conf the way `how` says (an /etc of the thread's own, above).
inline bool change_resolv_conf(const std::string& text, ResolvConfChange how) {
    const char* target = how == ResolvConfChange::RenamedOver ? "/etc/resolv.conf.qv-new" : "/etc/resolv.conf";
    UniqueFd file(::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) return false;
    if (::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    file.reset();
    return how == ResolvConfChange::RewrittenInPlace || ::rename(target, "/etc/resolv.conf") == 0;
}

}  // namespace quillvane_platform_network::test_support
