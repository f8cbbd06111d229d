// The CRC-32 variant of the unlock code: reflected CRC-32 (polynomial 0xEDB88320, register
// starting at 0xFFFFFFFF) without the final XOR, so the complement of the common CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>

// Only `length` modulo 65536 bytes are processed: the length is a 16-bit count.
std::uint32_t Crc32Raw(std::size_t length, const unsigned char* bytes);
