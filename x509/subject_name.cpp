/*
 * Turns a DER Name into display text and cuts a short certificate name out of such text.
 * SubjectString walks the Name with ReadElement; Attribute formats each type-and-value pair, with
 * the key from the object identifier and the value as characters or hex. The finished RDN texts
 * are then joined last to first. An element that cannot be read or formatted makes the whole text
 * empty, not partial. The X509_NAME overload encodes its name and takes the same path, while
 * CertificateDisplayName works on the text alone and so depends on its KEY=value and comma layout.
 */
#include "x509/subject_name.h"

#include "base/openssl_ptr.h"
#include "base/utf.h"
#include "x509/der.h"

#include <array>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <optional>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::span<const std::uint8_t>;

// Short keys by attribute type: the platform's table of X.500 keys. Everything else is shown as
// OID.<dotted>, among them the UID (0.9.2342.19200300.100.1.1) that carries a tax code.
struct Key {
    std::string_view oid;
    std::u16string_view key;
};
constexpr Key kKeys[] = {
    {"2.5.4.3", u"CN"},
    {"2.5.4.7", u"L"},
    {"2.5.4.10", u"O"},
    {"2.5.4.11", u"OU"},
    {"1.2.840.113549.1.9.1", u"E"},
    {"2.5.4.6", u"C"},
    {"2.5.4.8", u"S"},
    {"2.5.4.9", u"STREET"},
    {"2.5.4.12", u"T"},
    {"2.5.4.42", u"G"},
    {"2.5.4.43", u"I"},
    {"2.5.4.4", u"SN"},
    {"0.9.2342.19200300.100.1.25", u"DC"},
    {"2.5.4.5", u"SERIALNUMBER"},
};

using der::Element;
using der::kTagOctetString;
using der::kTagOid;
using der::kTagSequence;
using der::kTagSet;
using der::kTagUtf8String;
using der::ReadElement;

constexpr std::uint8_t kTagUniversalString = 0x1C;
constexpr std::uint8_t kTagBmpString = 0x1E;
constexpr std::uint8_t kTagT61String = 0x14;
// NumericString, PrintableString, T61String, VideotexString, IA5String, GraphicString,
// VisibleString, GeneralString: one byte per character.
constexpr std::array<std::uint8_t, 8> kEightBitTags = {0x12, 0x13, 0x14, 0x15, 0x16, 0x19, 0x1A, 0x1B};

std::optional<std::u16string> DottedOid(const Element& oid) {
    // d2i_ASN1_OBJECT wants the tag and length too, hence the whole encoding, and it advances the
    // pointer it is given, hence a local one.
    const unsigned char* p = oid.whole.data();
    const Asn1ObjectPtr object(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid.whole.size())));
    if (!object) {
        return std::nullopt;
    }
    // This first call only measures. The result leaves out the terminating NUL, so the buffer gets
    // one character more and the resize drops it again. The last argument, 1, asks for digits even
    // where OpenSSL knows a name, because KeyFor compares dotted text.
    const int needed = OBJ_obj2txt(nullptr, 0, object.get(), 1);
    if (needed <= 0) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(needed) + 1, '\0');
    OBJ_obj2txt(text.data(), needed + 1, object.get(), 1);
    text.resize(static_cast<std::size_t>(needed));
    return std::u16string(text.begin(), text.end());
}

std::u16string KeyFor(const std::u16string& dotted) {
    for (const Key& k : kKeys) {
        if (std::equal(k.oid.begin(), k.oid.end(), dotted.begin(), dotted.end())) {
            return std::u16string(k.key);
        }
    }
    return u"OID." + dotted;
}

std::u16string Hex(Bytes bytes) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string out = u"#";
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// The characters of a string value; nullopt when the value is not a string type (or is a broken
// BMPString or UniversalString).
std::optional<std::u16string> StringValue(const Element& value) {
    const Bytes c = value.contents;
    if (value.tag == kTagUtf8String) {
        return Utf8ToUtf16Bytewise(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
    }
    if (value.tag == kTagBmpString) {
        if (c.size() % 2 != 0) {
            return std::nullopt;
        }
        std::u16string out;
        for (std::size_t i = 0; i < c.size(); i += 2) {
            // High byte first: 1E A4 gives U+1EA4. Each unit is copied by itself, which is why
            // surrogate pairs come through unchanged.
            out.push_back(static_cast<char16_t>((c[i] << 8) | c[i + 1]));
        }
        return out;
    }
    if (value.tag == kTagUniversalString) {
        if (c.size() % 4 != 0) {
            return std::nullopt;
        }
        std::u16string out;
        for (std::size_t i = 0; i < c.size(); i += 4) {
            // The bytes are widened before shifting; a plain byte would become a signed int, and
            // 0x80 or more shifted by 24 does not fit in one.
            std::uint32_t cp = (std::uint32_t{c[i]} << 24) | (std::uint32_t{c[i + 1]} << 16) |
                               (std::uint32_t{c[i + 2]} << 8) | c[i + 3];
            // Surrogate values are not characters in a four-byte encoding, so they are replaced
            // just like values out of range.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                cp = 0xFFFD;
            }
            AppendUtf16(out, cp);
        }
        return out;
    }
    if (value.tag == kTagT61String) {
        // The platform writes T61String values as UTF-8 and reads them back that way first, so
        // Vietnamese names made there come out right; what is not UTF-8 is one byte per character.
        if (std::optional<std::u16string> text =
                Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()))) {
            return text;
        }
    }
    // A T61String that is not UTF-8 also ends up here, since its tag is in the list. The bytes are
    // unsigned, so 0xE9 widens to U+00E9.
    for (const std::uint8_t tag : kEightBitTags) {
        if (value.tag == tag) {
            return std::u16string(c.begin(), c.end());
        }
    }
    return std::nullopt;
}

bool IsWhiteSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f';
}

bool NeedsQuotes(std::u16string_view value) {
    // The empty test must come first: front() and back() are undefined on an empty view.
    if (value.empty() || IsWhiteSpace(value.front()) || IsWhiteSpace(value.back())) {
        return true;
    }
    return value.find_first_of(u",+=\"\n<>#;") != std::u16string_view::npos;
}

// For example, a"b becomes "a""b", and a plain value comes back unchanged.
std::u16string Quoted(const std::u16string& value) {
    if (!NeedsQuotes(value)) {
        return value;
    }
    std::u16string out = u"\"";
    for (const char16_t c : value) {
        out.push_back(c);
        if (c == u'"') {
            out.push_back(u'"');
        }
    }
    out.push_back(u'"');
    return out;
}

// KEY=value of one AttributeTypeAndValue.
std::optional<std::u16string> Attribute(const Element& atv) {
    if (atv.tag != kTagSequence) {
        return std::nullopt;
    }
    Bytes in = atv.contents;
    const std::optional<Element> type = ReadElement(in);
    const std::optional<Element> value = ReadElement(in);
    // Exactly two elements are required. If the first read fails, the span has not moved and the
    // second read sees the same bytes, so both results are checked before either is used.
    if (!type || type->tag != kTagOid || !value || !in.empty()) {
        return std::nullopt;
    }
    const std::optional<std::u16string> dotted = DottedOid(*type);
    if (!dotted) {
        return std::nullopt;
    }
    std::u16string text = KeyFor(*dotted) + u"=";
    if (const std::optional<std::u16string> chars = StringValue(*value)) {
        text += Quoted(*chars);
    } else if (value->tag == kTagOctetString) {
        text += Hex(value->contents);
    } else if (value->tag == kTagBmpString || value->tag == kTagUniversalString) {
        // StringValue refuses these two only when the length is not a multiple of 2 or 4. Such a
        // value fails the attribute, and with it the whole subject, instead of being shown as hex.
        return std::nullopt;
    } else {
        // Keeping tag and length shows the type as well: a NULL value appears as #0500.
        text += Hex(value->whole);
    }
    return text;
}

} // namespace

std::u16string SubjectString(std::span<const std::uint8_t> der) {
    Bytes in = der;
    const std::optional<Element> name = ReadElement(in);
    if (!name || name->tag != kTagSequence || !in.empty()) {
        return {};
    }
    std::vector<std::u16string> rdns;
    Bytes rest = name->contents;
    // An empty SEQUENCE is a valid Name here: the loop does not run and the text is empty.
    while (!rest.empty()) {
        const std::optional<Element> rdn = ReadElement(rest);
        // An RDN without attributes is refused; it would otherwise add an empty entry and a stray
        // separator.
        if (!rdn || rdn->tag != kTagSet || rdn->contents.empty()) {
            return {};
        }
        std::u16string text;
        Bytes attributes = rdn->contents;
        while (!attributes.empty()) {
            const std::optional<Element> atv = ReadElement(attributes);
            const std::optional<std::u16string> attribute = atv ? Attribute(*atv) : std::nullopt;
            if (!attribute) {
                return {};
            }
            if (!text.empty()) {
                text += u" + ";
            }
            text += *attribute;
        }
        rdns.push_back(std::move(text));
    }

    std::u16string out;
    // RDNs encoded as C=X, O=Y, CN=Z come out as "CN=Z, O=Y, C=X".
    for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
        if (!out.empty()) {
            out += u", ";
        }
        out += *it;
    }
    // A NUL-terminated name would end here.
    if (const std::size_t nul = out.find(u'\0'); nul != std::u16string::npos) {
        out.resize(nul);
    }
    return out;
}

std::u16string SubjectString(const X509_NAME* name) {
    if (name == nullptr) {
        return {};
    }
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509_NAME allocates the buffer itself, and this function must
    // release it with OPENSSL_free once the text has been built.
    const int length = i2d_X509_NAME(name, &der);
    if (length <= 0) {
        return {};
    }
    std::u16string text = SubjectString(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    return text;
}

std::u16string CertificateDisplayName(std::u16string_view subject) {
    const std::size_t cn = subject.find(u"CN=");
    if (cn == std::u16string_view::npos) {
        return {};
    }
    std::u16string_view name = subject.substr(cn + 3);
    // The comma is searched from the "CN=" itself; it cannot lie inside those three characters.
    if (const std::size_t comma = name.find(u','); comma != std::u16string_view::npos) {
        name = name.substr(0, comma);
    }
    // The second spelling is tried only when the first is absent, even if it stands earlier in the
    // name. With neither present the name stays whole.
    const auto cutBefore = [&name](std::u16string_view first, std::u16string_view second) {
        std::size_t at = name.find(first);
        if (at == std::u16string_view::npos) {
            at = name.find(second);
        }
        if (at != std::u16string_view::npos) {
            name = name.substr(0, at);
        }
    };
    // "CN=A B-MST:12-CMT:3, C=X" is first cut at the comma to "A B-MST:12-CMT:3", then here to "A
    // B"; the next call finds nothing left to cut.
    cutBefore(u"-MST:", u"- MST:");
    cutBefore(u"-CMT:", u"- CMT:");
    // Until here the name is only a view into the caller's text, so the result is copied out.
    return std::u16string(name);
}
