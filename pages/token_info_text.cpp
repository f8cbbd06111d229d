#include "token_info_text.h"

#include <cstdint>
#include <cstring>

QString TokenLabelText(const CK_UTF8CHAR (&label)[32]) {
    constexpr std::size_t kSize = sizeof label;
    char buffer[kSize + 1] = {};
    std::memcpy(buffer, label, kSize);
    // The token pads with blanks; the first byte stays even when it is one.
    for (std::size_t i = kSize - 1; i >= 1 && buffer[i] == ' '; --i) {
        buffer[i] = '\0';
    }
    return QString::fromUtf8(buffer, static_cast<qsizetype>(std::strlen(buffer)));
}

QString SerialNumberText(const CK_CHAR (&serialNumber)[16]) {
    const auto* bytes = reinterpret_cast<const char*>(serialNumber);
    const std::size_t length = ::strnlen(bytes, sizeof serialNumber);
    return QString::fromUtf8(bytes, static_cast<qsizetype>(length));
}

QString SignedCountText(CK_ULONG value) {
    return QString::number(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
}

QString SignedSumText(CK_ULONG first, CK_ULONG second) {
    return SignedCountText(first + second);
}

QString VersionText(const CK_VERSION& version) {
    return QStringLiteral("%1.%2").arg(int{version.major}).arg(int{version.minor});
}
