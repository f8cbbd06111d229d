/*
 * Splits one tag-length-value element off the front of a byte span. Bounds are checked before each
 * read, and the caller's span moves only on success, so a failed read leaves it as it was.
 */
#include "x509/der.h"

namespace der {

std::optional<Element> ReadElement(Bytes& in) {
    std::size_t pos = 0;
    if (in.empty()) {
        return std::nullopt;
    }
    const std::uint8_t tag = in[pos++];
    if ((tag & 0x1F) == 0x1F) {
        do {
            if (pos >= in.size()) {
                return std::nullopt;
            }
        } while (in[pos++] & 0x80);
    }
    if (pos >= in.size()) {
        return std::nullopt;
    }
    std::size_t length = in[pos++];
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 4 || in.size() - pos < count) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t k = 0; k < count; ++k) {
            // Bytes 82 01 00 give length 256.
            length = (length << 8) | in[pos++];
        }
    }
    // Subtracting avoids pos + length, which could wrap with a 32-bit size_t.
    if (in.size() - pos < length) {
        return std::nullopt;
    }
    Element e{tag, in.subspan(pos, length), in.first(pos + length)};
    in = in.subspan(pos + length);
    return e;
}

} // namespace der
