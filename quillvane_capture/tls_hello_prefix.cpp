/*
 * Reads a ClientHello incrementally, keeping only its server name. push cuts its input into chunks
 * no larger than what the current step still needs and what is left of the record. consume feeds
 * each chunk to the step; finish_field checks each completed fixed-size header field and chooses
 * the next step. The variable-length parts are counted down through count_ in the Skip,
 * CompressionMethods and Name steps. Once the record's declared length is used up, push decides
 * between Found and Rejected, and a rejection sets rejected_ so later pushes return Rejected at
 * once.
 */
#include "quillvane_capture/tls_hello_prefix.hpp"

#include <algorithm>
#include <string_view>

#include "quillvane_capture/tls.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture::tls_hello_prefix {
namespace {

using quillvane_support::ByteView;

// Byte sizes by field_ index. 0 is the record header (type, version, length), 1 the handshake
// header (type, 24-bit length), 2 the client version, 3 the session-id length, 4 the cipher-suites
// length, 5 the compression-methods length, 6 the extensions length, 7 an extension header (type,
// length), and 8 the server_name list header (list length, name type, name length).
constexpr std::array<std::uint8_t, 9> FIELD_SIZES{5, 4, 2, 1, 2, 1, 2, 4, 5};
constexpr std::uint64_t EXTENSION_ENCRYPTED_CLIENT_HELLO = 0xFE0D;

// Only ASCII letters, digits, hyphen and dot may be stored, so an underscore or a space rejects as
// soon as it is consumed. The finer DNS rules wait for valid_tls_dns_name.
bool is_name_byte(std::uint8_t byte) {
    return byte == '-' || byte == '.' || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
           (byte >= 'A' && byte <= 'Z');
}

}  // namespace

ClientHelloOutcome ClientHelloPrefix::reject() {
    rejected_ = true;
    name_length_ = 0;
    return ClientHelloOutcome::rejected();
}

std::uint64_t ClientHelloPrefix::step_need() const {
    // For a field this is the bytes it still lacks. For example, with 2 of the 5 record-header
    // bytes read, it is 3.
    if (step_ == Step::Field) return FIELD_SIZES[field_] - accumulated_;
    return count_;
}

void ClientHelloPrefix::skip_then(std::uint64_t count, std::uint8_t next_field) {
    field_ = next_field;
    // A zero count goes straight to the next field instead of a Skip. That way an empty extension
    // at the record's end still leaves the reader at an extension boundary when push checks the
    // limit.
    if (count == 0) {
        step_ = Step::Field;
    } else {
        step_ = Step::Skip;
        count_ = count;
    }
}

ClientHelloOutcome ClientHelloPrefix::push(ByteView bytes) {
    if (rejected_) return ClientHelloOutcome::rejected();
    std::size_t position = 0;
    for (;;) {
        // Checked before looking for more input, so the decision comes as soon as the record's
        // last byte is consumed and bytes after the record are never read. After Found the name is
        // cleared, so any later push fails the name check and rejects.
        if (record_limit_ && *record_limit_ == 0) {
            bool between_extensions = step_ == Step::Field && field_ == 7 && accumulated_ == 0;
            std::string_view name(name_.data(), name_length_);
            if (!between_extensions || !packet::valid_tls_dns_name(name)) return reject();
            std::string found = quillvane_support::ascii_lowercase(name);
            name_length_ = 0;
            return ClientHelloOutcome::found(std::move(found));
        }
        std::size_t left = bytes.size() - position;
        if (left == 0) return ClientHelloOutcome::need_more();
        // Chunks never cross a field, a counted run or the record's end, so each step sees only
        // its own bytes. Until the record header is read there is no limit.
        std::uint64_t chunk_length = std::min<std::uint64_t>(step_need(), left);
        if (record_limit_) {
            chunk_length = std::min(chunk_length, *record_limit_);
            *record_limit_ -= chunk_length;
        }
        ByteView chunk = bytes.sub(position, chunk_length);
        position += chunk_length;
        // consume returns an outcome only when it rejects, and reject() records that so the
        // rejection sticks.
        if (consume(chunk)) return reject();
    }
}

std::optional<ClientHelloOutcome> ClientHelloPrefix::consume(ByteView chunk) {
    switch (step_) {
        case Step::Skip:
            // The chunk never exceeds count_, because push capped it by step_need.
            count_ -= chunk.size();
            if (count_ == 0) step_ = Step::Field;
            return std::nullopt;
        case Step::CompressionMethods:
            for (std::uint8_t byte : chunk.span()) {
                if (byte == 0) null_method_seen_ = true;
            }
            count_ -= chunk.size();
            if (count_ == 0) {
                if (!null_method_seen_) return ClientHelloOutcome::rejected();
                step_ = Step::Field;
                field_ = 6;
            }
            return std::nullopt;
        case Step::Name:
            for (std::uint8_t byte : chunk.span()) {
                // The capacity test keeps writes inside name_. finish_field's 258-byte cap on the
                // extension already limits a name to 253 bytes.
                if (!is_name_byte(byte) || name_length_ >= name_.size()) return ClientHelloOutcome::rejected();
                name_[name_length_++] = static_cast<char>(byte);
            }
            count_ -= chunk.size();
            if (count_ == 0) {
                step_ = Step::Field;
                field_ = 7;
            }
            return std::nullopt;
        case Step::Field:
            for (std::uint8_t byte : chunk.span()) {
                // Accumulates big-endian. Even the 5-byte fields fit in the low 40 bits of the
                // 64-bit accumulator.
                accumulator_ = (accumulator_ << 8) | byte;
                ++accumulated_;
            }
            if (accumulated_ < FIELD_SIZES[field_]) return std::nullopt;
            std::uint64_t value = accumulator_;
            accumulator_ = 0;
            accumulated_ = 0;
            return finish_field(value);
    }
    return std::nullopt;
}

std::optional<ClientHelloOutcome> ClientHelloPrefix::finish_field(std::uint64_t value) {
    // This is what remains of the record after the current field, because push has already
    // subtracted the field's bytes. It is 0 before the record header sets a limit.
    const std::uint64_t left = record_limit_.value_or(0);
    switch (field_) {
        case 0: {
            // Example: bytes 16 03 01 00 C8 give a type of 22, a version of 0x0301 and a length of
            // 200.
            std::uint64_t type = value >> 32;
            std::uint64_t version = (value >> 16) & 0xFFFF;
            std::uint64_t length = value & 0xFFFF;
            if (type != 22 || version < 0x0301 || version > 0x0303 || length < 4 || length > 16384) break;
            record_limit_ = length;
            field_ = 1;
            return std::nullopt;
        }
        case 1:
            // The handshake length must equal every remaining record byte, so the record holds
            // exactly this one ClientHello and nothing after it.
            if ((value >> 24) != 1 || (value & 0xFFFFFF) != left) break;
            field_ = 2;
            return std::nullopt;
        case 2:
            if (value != 0x0303) break;
            skip_then(32, 3);
            return std::nullopt;
        case 3:
            if (value > 32) break;
            skip_then(value, 4);
            return std::nullopt;
        case 4:
            if (value < 2 || value % 2 != 0) break;
            skip_then(value, 5);
            return std::nullopt;
        case 5:
            if (value < 1) break;
            step_ = Step::CompressionMethods;
            count_ = value;
            null_method_seen_ = false;
            return std::nullopt;
        case 6:
            // The extensions block must run to the record's end, so the record finishes exactly
            // after the last extension.
            if (value != left) break;
            field_ = 7;
            return std::nullopt;
        case 7: {
            std::uint64_t type = value >> 16;
            std::uint64_t length = value & 0xFFFF;
            if (length > left || type == EXTENSION_ENCRYPTED_CLIENT_HELLO) break;
            if (type == 0) {
                // A nonzero name_length_ means a server_name was already read, so a second one
                // rejects. The range 6 to 258 is the 5 header bytes plus a name of 1 to 253 bytes.
                if (name_length_ != 0 || length < 6 || length > 258) break;
                extension_length_ = length;
                field_ = 8;
                return std::nullopt;
            }
            // Other extensions are skipped after the length test, and field 7 then reads the next
            // extension header.
            skip_then(length, 7);
            return std::nullopt;
        }
        case 8: {
            // The 5 bytes are the list length (2), name type (1) and name length (2). For an
            // 11-byte extension the list must be 9 bytes and the name 6, so exactly one host name
            // fills the list.
            std::uint64_t list_length = value >> 24;
            std::uint64_t name_type = (value >> 16) & 0xFF;
            std::uint64_t name_length = value & 0xFFFF;
            if (list_length != extension_length_ - 2 || name_type != 0 || name_length != extension_length_ - 5) break;
            step_ = Step::Name;
            count_ = name_length;
            return std::nullopt;
        }
        default:
            break;
    }
    return ClientHelloOutcome::rejected();
}

}  // namespace quillvane_capture::tls_hello_prefix
