// A bounds-checked read-only view of bytes: every read says whether the bytes were there,
// and narrowing never reaches past the end. All parsing of outside bytes goes through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillvane_support {

class ByteView {
public:
    constexpr ByteView() = default;
    constexpr ByteView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    ByteView(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}
    static ByteView of(std::string_view text) {
        return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }

    constexpr std::size_t size() const { return bytes_.size(); }
    constexpr bool empty() const { return bytes_.empty(); }
    constexpr std::span<const std::uint8_t> span() const { return bytes_; }
    std::string_view as_chars() const {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }

    // True when `length` bytes exist from `offset` on.
    constexpr bool has(std::size_t offset, std::size_t length) const {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }

    std::optional<std::uint8_t> u8(std::size_t offset) const {
        if (!has(offset, 1)) return std::nullopt;
        return bytes_[offset];
    }
    std::optional<std::uint16_t> u16be(std::size_t offset) const {
        if (!has(offset, 2)) return std::nullopt;
        return static_cast<std::uint16_t>((bytes_[offset] << 8) | bytes_[offset + 1]);
    }
    std::optional<std::uint16_t> u16le(std::size_t offset) const {
        if (!has(offset, 2)) return std::nullopt;
        return static_cast<std::uint16_t>((bytes_[offset + 1] << 8) | bytes_[offset]);
    }
    std::optional<std::uint32_t> u32be(std::size_t offset) const {
        if (!has(offset, 4)) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | bytes_[offset + i];
        return v;
    }
    std::optional<std::uint32_t> u32le(std::size_t offset) const {
        if (!has(offset, 4)) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t i = 4; i-- > 0;) v = (v << 8) | bytes_[offset + i];
        return v;
    }
    std::optional<std::uint64_t> u64be(std::size_t offset) const {
        if (!has(offset, 8)) return std::nullopt;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | bytes_[offset + i];
        return v;
    }
    std::optional<std::uint64_t> u64le(std::size_t offset) const {
        if (!has(offset, 8)) return std::nullopt;
        std::uint64_t v = 0;
        for (std::size_t i = 8; i-- > 0;) v = (v << 8) | bytes_[offset + i];
        return v;
    }

    // Exactly `length` bytes from `offset`, or none when they are not all present.
    std::optional<ByteView> slice(std::size_t offset, std::size_t length) const {
        if (!has(offset, length)) return std::nullopt;
        return ByteView(bytes_.subspan(offset, length));
    }
    // The bytes from `offset` on, at most `length` of them; empty when `offset` is past the end.
    ByteView sub(std::size_t offset, std::size_t length = SIZE_MAX) const {
        if (offset >= bytes_.size()) return {};
        std::size_t available = bytes_.size() - offset;
        return ByteView(bytes_.subspan(offset, length < available ? length : available));
    }
    // The first `length` bytes (all of them when fewer are present).
    ByteView first(std::size_t length) const { return sub(0, length); }

    // Copies `out.size()` bytes from `offset`; false (and nothing copied) when they are missing.
    bool copy_to(std::size_t offset, std::span<std::uint8_t> out) const {
        if (!has(offset, out.size())) return false;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes_[offset + i];
        return true;
    }

    bool equals(ByteView other) const {
        if (other.size() != size()) return false;
        for (std::size_t i = 0; i < size(); ++i) {
            if (bytes_[i] != other.bytes_[i]) return false;
        }
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// A cursor over a ByteView whose reads advance only when the bytes are present.
class ByteReader {
public:
    explicit ByteReader(ByteView view) : view_(view) {}
    std::size_t position() const { return position_; }
    std::size_t remaining() const { return view_.size() - position_; }
    bool at_end() const { return position_ >= view_.size(); }
    ByteView rest() const { return view_.sub(position_); }

    std::optional<std::uint8_t> u8() { return advance(view_.u8(position_), 1); }
    std::optional<std::uint16_t> u16be() { return advance(view_.u16be(position_), 2); }
    std::optional<std::uint32_t> u32be() { return advance(view_.u32be(position_), 4); }
    std::optional<ByteView> bytes(std::size_t length) { return advance(view_.slice(position_, length), length); }
    bool skip(std::size_t length) {
        if (!view_.has(position_, length)) return false;
        position_ += length;
        return true;
    }

private:
    template <class T>
    std::optional<T> advance(std::optional<T> value, std::size_t length) {
        if (value) position_ += length;
        return value;
    }
    ByteView view_;
    std::size_t position_ = 0;
};

}  // namespace quillvane_support
