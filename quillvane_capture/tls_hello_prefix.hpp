// A streaming reader of the first TLS record of a connection that keeps only the server
// name: it follows a ClientHello across any split into segments while holding at most one
// name of 253 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "quillvane_support/byte_view.hpp"

namespace quillvane_capture::tls_hello_prefix {

// The result of one push.
struct ClientHelloOutcome {
    enum class Kind : std::uint8_t {
        Found,     // the ClientHello is complete; `server_name` holds its lower-case name
        NeedMore,  // every byte was consumed and the ClientHello is not finished
        Rejected,  // the bytes cannot be a ClientHello this reader accepts
    };
    Kind kind = Kind::NeedMore;
    std::string server_name;

    static ClientHelloOutcome found(std::string name) { return {Kind::Found, std::move(name)}; }
    static ClientHelloOutcome need_more() { return {Kind::NeedMore, {}}; }
    static ClientHelloOutcome rejected() { return {Kind::Rejected, {}}; }

    friend bool operator==(const ClientHelloOutcome&, const ClientHelloOutcome&) = default;
};

// Accepts only a handshake record of version 0x0301 to 0x0303 that holds exactly one
// ClientHello of legacy version 0x0303 with a null compression method, no encrypted
// ClientHello extension and exactly one server_name extension naming one strictly valid
// DNS host name.
class ClientHelloPrefix {
public:
    // Feeds the next payload bytes of the client's direction, in order. Once rejected, a
    // prefix stays rejected.
    ClientHelloOutcome push(quillvane_support::ByteView bytes);

private:
    enum class Step : std::uint8_t { Field, Skip, CompressionMethods, Name };

    ClientHelloOutcome reject();
    std::uint64_t step_need() const;
    // Consumes one chunk; gives an outcome only when it rejects the ClientHello.
    std::optional<ClientHelloOutcome> consume(quillvane_support::ByteView chunk);
    std::optional<ClientHelloOutcome> finish_field(std::uint64_t value);
    void skip_then(std::uint64_t count, std::uint8_t next_field);

    std::optional<std::uint64_t> record_limit_;
    Step step_ = Step::Field;
    std::uint8_t field_ = 0;  // the field being read, or the one read after a Skip
    std::uint64_t count_ = 0;  // bytes left for Skip, CompressionMethods and Name
    bool null_method_seen_ = false;
    std::uint64_t extension_length_ = 0;
    std::uint64_t accumulator_ = 0;
    std::uint8_t accumulated_ = 0;
    std::array<char, 253> name_{};
    std::size_t name_length_ = 0;
    bool rejected_ = false;
};

}  // namespace quillvane_capture::tls_hello_prefix
