/*
 * Reads the few parts of a DER certificate that a list needs by stepping from element to element,
 * without building a decoded object. Each level works on a span that shrinks from the front as
 * elements are read, so the order of the reads is the order the structure must have. The outline
 * hands out slices of the input, and its public key slice can go on to the RSA reader, which
 * unwraps it the same way. Times become seconds through calendar arithmetic alone, with no time
 * zone or C library call. Failures come back as nullopt.
 */
#include "x509/certificate_outline.h"

#include "x509/der.h"

#include <algorithm>
#include <array>

namespace {

using der::Bytes;
using der::Element;
using der::ReadElement;

// 1.2.840.113549.1.1.1, as its DER contents.
constexpr std::array<std::uint8_t, 9> kRsaEncryption = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// Reads one element from the front of `in` and insists on its tag. It does not put `in` back on a
// mismatch, so callers give up then rather than try another tag.
std::optional<Element> Next(Bytes& in, std::uint8_t tag) {
    std::optional<Element> e = ReadElement(in);
    if (!e || e->tag != tag) {
        return std::nullopt;
    }
    return e;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    // Counts the year from March, so that a leap day falls at its end. 1970-01-01 becomes year
    // 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero; the - 399 makes it round down for the year -1 that January
    // of year 0 turns into.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool LeapYear(long long y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// A positive INTEGER's magnitude without its leading zero bytes; nullopt for zero or a negative one.
std::optional<Bytes> Magnitude(const Element& integer) {
    // DER integers are two's complement, so a set top bit means negative, and a positive number
    // with that bit set carries a zero byte in front: 00 80 gives 80.
    Bytes n = integer.contents;
    if (n.empty() || (n[0] & 0x80) != 0) {
        return std::nullopt;
    }
    while (!n.empty() && n[0] == 0) {
        n = n.subspan(1);
    }
    if (n.empty()) {
        return std::nullopt;
    }
    return n;
}

} // namespace

std::optional<long long> ReadDerTime(std::span<const std::uint8_t> element) {
    Bytes in = element;
    const std::optional<Element> time = ReadElement(in);
    if (!time || !in.empty()) {
        return std::nullopt;
    }
    const Bytes text = time->contents;
    std::size_t yearDigits = 0;
    // Twelve digits and the Z, or fourteen and the Z: forms with fractions, offsets or no seconds
    // fail on length.
    if (time->tag == der::kTagUtcTime && text.size() == 13) {
        yearDigits = 2;
    } else if (time->tag == der::kTagGeneralizedTime && text.size() == 15) {
        yearDigits = 4;
    } else {
        return std::nullopt;
    }
    if (text.back() != 'Z' ||
        !std::all_of(text.begin(), text.end() - 1, [](std::uint8_t c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::size_t pos = 0;
    // Moves the shared `pos` along, so the calls below must stay in the order of the text. It
    // needs no checks of its own, as length and digits are already verified.
    const auto number = [&](std::size_t digits) {
        long long value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            value = value * 10 + (text[pos++] - '0');
        }
        return value;
    };
    long long year = number(yearDigits);
    if (yearDigits == 2) {
        year += year >= 50 ? 1900 : 2000; // RFC 5280: 50-99 are 19xx
    }
    const long long month = number(2);
    const long long day = number(2);
    const long long hour = number(2);
    const long long minute = number(2);
    const long long second = number(2);
    constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested first because it indexes kDays. 29 February passes for 2000 but not for
    // 1900, and a leap second (60) is refused.
    if (month < 1 || month > 12 || day < 1 ||
        day > kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    // 700102010203Z gives 86400 + 3600 + 120 + 3 = 90123.
    return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second;
}

std::optional<CertificateOutline> ReadCertificateOutline(std::span<const std::uint8_t> bytes) {
    Bytes in = bytes;
    const std::optional<Element> certificate = Next(in, der::kTagSequence);
    if (!certificate) {
        return std::nullopt;
    }
    Bytes parts = certificate->contents;
    const std::optional<Element> tbs = Next(parts, der::kTagSequence);
    if (!tbs || !Next(parts, der::kTagSequence) || !Next(parts, der::kTagBitString) || !parts.empty()) {
        return std::nullopt;
    }

    Bytes fields = tbs->contents;
    constexpr std::uint8_t kExplicitVersion = 0xA0;
    // Looks at the tag before reading, since the version may be absent and Next would consume the
    // serial number in its place.
    if (!fields.empty() && fields[0] == kExplicitVersion && !Next(fields, kExplicitVersion)) {
        return std::nullopt;
    }
    std::optional<Element> validity;
    std::optional<Element> issuer;
    std::optional<Element> subject;
    std::optional<Element> publicKeyInfo;
    // || runs left to right and stops at the first failure, which keeps the reads in field order.
    // The serial number and signature algorithm are read only to get past them; whatever follows
    // the key info stays unread.
    if (!Next(fields, der::kTagInteger) || !Next(fields, der::kTagSequence) ||
        !(issuer = Next(fields, der::kTagSequence)) || !(validity = Next(fields, der::kTagSequence)) ||
        !(subject = Next(fields, der::kTagSequence)) || !(publicKeyInfo = Next(fields, der::kTagSequence))) {
        return std::nullopt;
    }
    Bytes times = validity->contents;
    // Either time type may stand here, so the tag is left to ReadDerTime.
    const std::optional<Element> notBefore = ReadElement(times);
    const std::optional<Element> notAfter = ReadElement(times);
    if (!notBefore || !notAfter || !times.empty()) {
        return std::nullopt;
    }
    CertificateOutline outline;
    outline.issuer = issuer->whole;
    outline.subject = subject->whole;
    outline.publicKeyInfo = publicKeyInfo->whole;
    // An unreadable time leaves only its own field empty; the outline is still returned.
    outline.notBefore = ReadDerTime(notBefore->whole);
    outline.notAfter = ReadDerTime(notAfter->whole);
    return outline;
}

std::optional<RsaPublicNumbers> ReadRsaPublicKey(std::span<const std::uint8_t> publicKeyInfo) {
    Bytes in = publicKeyInfo;
    const std::optional<Element> info = Next(in, der::kTagSequence);
    if (!info || !in.empty()) {
        return std::nullopt;
    }
    Bytes parts = info->contents;
    const std::optional<Element> algorithm = Next(parts, der::kTagSequence);
    const std::optional<Element> key = Next(parts, der::kTagBitString);
    if (!algorithm || !key || !parts.empty()) {
        return std::nullopt;
    }
    Bytes identifier = algorithm->contents;
    const std::optional<Element> oid = Next(identifier, der::kTagOid);
    if (!oid || !std::ranges::equal(oid->contents, kRsaEncryption)) {
        return std::nullopt;
    }
    // The parameters are NULL, or absent in some old encoders; like OpenSSL, any one element is passed
    // over, since the algorithm alone says how the key reads.
    if (!identifier.empty() && (!ReadElement(identifier) || !identifier.empty())) {
        return std::nullopt;
    }
    // A BIT STRING of whole bytes: its first byte counts the unused bits.
    if (key->contents.empty() || key->contents[0] != 0) {
        return std::nullopt;
    }
    // Past the unused-bits byte, the bit string holds DER of its own: a SEQUENCE of modulus, then
    // exponent.
    Bytes bits = key->contents.subspan(1);
    const std::optional<Element> numbers = Next(bits, der::kTagSequence);
    if (!numbers || !bits.empty()) {
        return std::nullopt;
    }
    Bytes values = numbers->contents;
    const std::optional<Element> modulus = Next(values, der::kTagInteger);
    const std::optional<Element> exponent = Next(values, der::kTagInteger);
    if (!modulus || !exponent || !values.empty()) {
        return std::nullopt;
    }
    // A 2048-bit modulus usually arrives as 257 bytes and leaves as 256; the exponent 01 00 01
    // stays as it is.
    const std::optional<Bytes> n = Magnitude(*modulus);
    const std::optional<Bytes> e = Magnitude(*exponent);
    if (!n || !e) {
        return std::nullopt;
    }
    return RsaPublicNumbers{*n, *e};
}
