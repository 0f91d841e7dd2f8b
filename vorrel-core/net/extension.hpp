// Reader of the ICMP multi-part extension structure (RFC 4884) and its MPLS label stack
// objects (RFC 4950).
#pragma once

#include "quillvane_support/byte_view.hpp"
#include "vorrel-core/error.hpp"
#include "vorrel-core/probe.hpp"

namespace vorrel_core::net::extension {

// The objects of an extension structure. A structure of another version gives no objects; an
// object with a bad length ends the walk, keeping the objects before it.
Expected<probe::Extensions> parse_extensions(quillvane_support::ByteView bytes);

// One 4-byte MPLS label stack entry.
Expected<probe::MplsLabelStackMember> parse_mpls_member(quillvane_support::ByteView bytes);

}  // namespace vorrel_core::net::extension

namespace vorrel_core::net::extension {

// How an ICMP error message divides into its quoted datagram and its extension structure.
struct IcmpErrorParts {
    quillvane_support::ByteView datagram;
    std::optional<quillvane_support::ByteView> extension;
};

// Applies the RFC 4884 length rules to a whole ICMP (word size 4, length at byte 5) or
// ICMPv6 (word size 8, length at byte 4) error message of at least 8 bytes.
IcmpErrorParts split_icmp_error(quillvane_support::ByteView message, std::size_t length_offset, std::size_t word_size);

}  // namespace vorrel_core::net::extension
