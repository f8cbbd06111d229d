// The little DER reading the certificate code does itself: one element at a time, definite lengths
// only. What it reads stays in the caller's buffer; nothing is copied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace der {

using Bytes = std::span<const std::uint8_t>;

// ASN.1 universal tags, as their first byte (constructed ones with the constructed bit).
inline constexpr std::uint8_t kTagInteger = 0x02;
inline constexpr std::uint8_t kTagBitString = 0x03;
inline constexpr std::uint8_t kTagOctetString = 0x04;
inline constexpr std::uint8_t kTagNull = 0x05;
inline constexpr std::uint8_t kTagOid = 0x06;
inline constexpr std::uint8_t kTagUtf8String = 0x0C;
inline constexpr std::uint8_t kTagUtcTime = 0x17;
inline constexpr std::uint8_t kTagGeneralizedTime = 0x18;
inline constexpr std::uint8_t kTagSequence = 0x30;
inline constexpr std::uint8_t kTagSet = 0x31;

// One DER element: its first tag byte, its contents, and the whole encoding.
struct Element {
    std::uint8_t tag = 0;
    Bytes contents;
    Bytes whole;
};

// Reads the element at the front of `in` and moves past it. Definite lengths only (DER), in at most
// four length bytes; a high tag number is read through so unknown values can still be skipped.
std::optional<Element> ReadElement(Bytes& in);

} // namespace der
