/*
 * Holds constant tables that give each attribute a value kind, flags and a fallback, and applies
 * them when objects are created, generated, changed or read. Creation copies the caller's template
 * into a map, settles the class, checks each given attribute against its row, then fills in
 * defaults and computed values. Generation does the same in two calls: ReadGenerationTemplate
 * before the key exists, and CompleteGeneratedKey once its components are known. Changes and reads
 * look up the row through the CKA_CLASS stored in the object, so a finished object has to carry
 * it. The tables are the only shared state and are constant; results go out through reference
 * parameters.
 */
#include "softtoken/object_rules.h"

#include "softtoken/crypto.h"
#include "token/middleware_abi.h"

#include <cstring>
#include <span>

namespace softtoken {
namespace {

using enum ValueKind;
using enum Fallback;

// Common to every object (storage objects).
constexpr AttributeRule kStorageRules[] = {
    {CKA_CLASS, Ulong, kMustSpecify, None},
    {CKA_TOKEN, Bool, 0, False},
    {CKA_PRIVATE, Bool, 0, Computed},
    {CKA_MODIFIABLE, Bool, 0, True},
    {CKA_COPYABLE, Bool, 0, True},
    {CKA_DESTROYABLE, Bool, 0, True},
    {CKA_LABEL, ByteString, kModifiable, Empty},
    // The vendor's key container name: every object may carry one; it is empty unless given.
    {CKA_IXA_CONTAINER_NAME, ByteString, kModifiable, Empty},
};

constexpr AttributeRule kDataRules[] = {
    {CKA_APPLICATION, ByteString, kModifiable, Empty},
    {CKA_OBJECT_ID, ByteString, kModifiable, Empty},
    {CKA_VALUE, ByteString, kModifiable, Empty},
};

// Certificate objects and X.509 public key certificates.
constexpr AttributeRule kCertificateRules[] = {
    {CKA_CERTIFICATE_TYPE, Ulong, kMustSpecify, None},
    {CKA_TRUSTED, Bool, kOnlySoSetsTrue, False},
    {CKA_CERTIFICATE_CATEGORY, Ulong, 0, Zero},
    {CKA_CHECK_VALUE, ByteString, 0, Computed},
    {CKA_START_DATE, Date, kModifiable, Empty},
    {CKA_END_DATE, Date, kModifiable, Empty},
    {CKA_PUBLIC_KEY_INFO, ByteString, 0, Empty},
    {CKA_SUBJECT, ByteString, kMustSpecify, None},
    {CKA_ID, ByteString, kModifiable, Empty},
    {CKA_ISSUER, ByteString, kModifiable, Empty},
    {CKA_SERIAL_NUMBER, ByteString, kModifiable, Empty},
    {CKA_VALUE, ByteString, kMustSpecify, None},
    {CKA_URL, ByteString, 0, Empty},
    {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, ByteString, 0, Empty},
    {CKA_HASH_OF_ISSUER_PUBLIC_KEY, ByteString, 0, Empty},
    {CKA_JAVA_MIDP_SECURITY_DOMAIN, Ulong, 0, Zero},
    {CKA_NAME_HASH_ALGORITHM, Ulong, 0, Computed},
};

// Common to every key.
constexpr AttributeRule kKeyRules[] = {
    {CKA_KEY_TYPE, Ulong, kMustSpecify, None},
    {CKA_ID, ByteString, kModifiable, Empty},
    {CKA_START_DATE, Date, kModifiable, Empty},
    {CKA_END_DATE, Date, kModifiable, Empty},
    {CKA_DERIVE, Bool, kModifiable, False},
    {CKA_LOCAL, Bool, kMustNotSpecify | kMustNotSpecifyToGenerate, False},
    {CKA_KEY_GEN_MECHANISM, Ulong, kMustNotSpecify | kMustNotSpecifyToGenerate, Unavailable},
    {CKA_ALLOWED_MECHANISMS, MechanismList, 0, Empty},
};

// CKA_MODULUS and CKA_MODULUS_BITS mirror each other: creation takes the modulus and refuses the
// bit count, generation needs the bit count and refuses the modulus. CKA_PUBLIC_EXPONENT may be
// missing from a generation template, because it only has to be there when Complete runs, after
// the key material has been merged in.
constexpr AttributeRule kPublicKeyRules[] = {
    {CKA_SUBJECT, ByteString, kModifiable, Empty},
    {CKA_ENCRYPT, Bool, kModifiable, True},
    {CKA_VERIFY, Bool, kModifiable, True},
    {CKA_VERIFY_RECOVER, Bool, kModifiable, False},
    {CKA_WRAP, Bool, kModifiable, False},
    {CKA_TRUSTED, Bool, kOnlySoSetsTrue, False},
    {CKA_PUBLIC_KEY_INFO, ByteString, 0, Empty},
    // RSA public keys
    {CKA_MODULUS, ByteString, kMustSpecify | kMustNotSpecifyToGenerate, None},
    {CKA_MODULUS_BITS, Ulong, kMustNotSpecify | kMustSpecifyToGenerate, Computed},
    {CKA_PUBLIC_EXPONENT, ByteString, kMustSpecify, None},
};

// CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE fall back to false, which is what an imported key
// keeps, since its value existed outside the token. CompleteGeneratedKey overwrites both for a key
// made here.
constexpr AttributeRule kPrivateKeyRules[] = {
    {CKA_SUBJECT, ByteString, kModifiable, Empty},
    {CKA_SENSITIVE, Bool, kModifiable | kStaysTrue, True},
    {CKA_DECRYPT, Bool, kModifiable, True},
    {CKA_SIGN, Bool, kModifiable, True},
    {CKA_SIGN_RECOVER, Bool, kModifiable, False},
    {CKA_UNWRAP, Bool, kModifiable, False},
    {CKA_EXTRACTABLE, Bool, kModifiable | kStaysFalse, False},
    {CKA_ALWAYS_SENSITIVE, Bool, kMustNotSpecify | kMustNotSpecifyToGenerate, False},
    {CKA_NEVER_EXTRACTABLE, Bool, kMustNotSpecify | kMustNotSpecifyToGenerate, False},
    {CKA_WRAP_WITH_TRUSTED, Bool, kModifiable | kStaysTrue, False},
    {CKA_ALWAYS_AUTHENTICATE, Bool, 0, False},
    {CKA_PUBLIC_KEY_INFO, ByteString, kModifiable, Empty},
    // RSA private keys. The public exponent is optional in the standard; it stays empty when not given.
    {CKA_MODULUS, ByteString, kMustSpecify | kMustNotSpecifyToGenerate, None},
    {CKA_PUBLIC_EXPONENT, ByteString, kMustNotSpecifyToGenerate, Empty},
    {CKA_PRIVATE_EXPONENT, ByteString, kMustSpecify | kMustNotSpecifyToGenerate | kSensitive, None},
    {CKA_PRIME_1, ByteString, kMustNotSpecifyToGenerate | kSensitive, Empty},
    {CKA_PRIME_2, ByteString, kMustNotSpecifyToGenerate | kSensitive, Empty},
    {CKA_EXPONENT_1, ByteString, kMustNotSpecifyToGenerate | kSensitive, Empty},
    {CKA_EXPONENT_2, ByteString, kMustNotSpecifyToGenerate | kSensitive, Empty},
    {CKA_COEFFICIENT, ByteString, kMustNotSpecifyToGenerate | kSensitive, Empty},
};

// An empty span means the class is not supported, and BuildObject relies on that to refuse it. A
// new class therefore needs a non-empty table here before it can be created.
std::span<const AttributeRule> ClassRules(CK_OBJECT_CLASS cls) {
    switch (cls) {
    case CKO_DATA:
        return kDataRules;
    case CKO_CERTIFICATE:
        return kCertificateRules;
    case CKO_PUBLIC_KEY:
        return kPublicKeyRules;
    case CKO_PRIVATE_KEY:
        return kPrivateKeyRules;
    default:
        return {};
    }
}

bool IsKeyClass(CK_OBJECT_CLASS cls) {
    return cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
}

// Looks in the class's own table, then the common key table for key classes, then the storage
// table. The first match wins, so a class row would override a common row of the same type.
const AttributeRule* FindRuleForClass(CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE type) {
    for (const AttributeRule& rule : ClassRules(cls)) {
        if (rule.type == type) {
            return &rule;
        }
    }
    if (IsKeyClass(cls)) {
        for (const AttributeRule& rule : kKeyRules) {
            if (rule.type == type) {
                return &rule;
            }
        }
    }
    for (const AttributeRule& rule : kStorageRules) {
        if (rule.type == type) {
            return &rule;
        }
    }
    return nullptr;
}

bool IsValidValue(ValueKind kind, const Bytes& value) {
    switch (kind) {
    case Bool:
        // One byte, 0 or 1 and nothing else, so a value of 2 is refused instead of being taken as
        // true.
        return value.size() == 1 && value[0] <= 1;
    case Ulong:
        return value.size() == sizeof(CK_ULONG);
    case ByteString:
        return true;
    case Date:
        // An empty date is valid: it is the Empty fallback of the date attributes and means that
        // no date is set.
        if (value.empty()) {
            return true;
        }
        if (value.size() != sizeof(CK_DATE)) {
            return false;
        }
        // CK_DATE holds year, month and day as text characters, eight in all. 20250131 passes;
        // 2025-1-31 has nine characters and already fails the size check.
        for (std::uint8_t c : value) {
            if (c < '0' || c > '9') {
                return false;
            }
        }
        return true;
    case MechanismList:
        // Whole entries only, and zero entries count as a valid list. With an 8-byte
        // CK_MECHANISM_TYPE, 16 bytes are two mechanisms and 12 bytes are refused.
        return value.size() % sizeof(CK_MECHANISM_TYPE) == 0;
    }
    return false;
}

bool IsTrue(const Bytes& value) {
    return value.size() == 1 && value[0] == 1;
}

// Copies a caller's template into a map, checking pointers and lengths but not what the attributes
// mean. On failure `out` keeps the entries read so far, so it must not be used then. A repeated
// type is an error when `rejectDuplicates` is set; otherwise the last value wins.
CK_RV ReadTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, Attributes& out, bool rejectDuplicates) {
    if (count != 0 && tmpl == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = tmpl[i];
        // A null pointer with length zero is allowed and stands for an empty value.
        if (a.pValue == nullptr && a.ulValueLen != 0) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // This has to come before ToBytes, which copies as many bytes as the length claims. It
        // also catches CK_UNAVAILABLE_INFORMATION used as a length, since that is the largest
        // CK_ULONG.
        if (a.ulValueLen > kMaxValueSize) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        softtoken::Bytes value = ToBytes(a.pValue, a.ulValueLen);
        // `value` is passed as an lvalue and so copied, which leaves it intact for the move below
        // when the type is already in the map.
        auto [it, inserted] = out.emplace(a.type, value);
        if (!inserted) {
            if (rejectDuplicates) {
                return CKR_TEMPLATE_INCONSISTENT;
            }
            it->second = std::move(value);
        }
    }
    return CKR_OK;
}

} // namespace

Bytes UlongValue(CK_ULONG value) {
    return ToBytes(&value, sizeof value);
}
Bytes BoolValue(bool value) {
    return softtoken::Bytes{static_cast<std::uint8_t>(value ? 1 : 0)};
}

// Gives nullopt both for a missing attribute and for one of the wrong size. Callers that answer
// these cases with different error codes test count() as well.
std::optional<CK_ULONG> GetUlong(const Attributes& object, CK_ATTRIBUTE_TYPE type) {
    auto it = object.find(type);
    if (it == object.end() || it->second.size() != sizeof(CK_ULONG)) {
        return std::nullopt;
    }
    CK_ULONG value = 0;
    // Copied with memcpy because the stored value is a plain byte buffer, which cannot be read
    // directly as a CK_ULONG.
    std::memcpy(&value, it->second.data(), sizeof value);
    return value;
}

// The fallback covers only a missing attribute; one that is present but is not a single byte of 1
// reads as false.
bool GetBool(const Attributes& object, CK_ATTRIBUTE_TYPE type, bool fallback) {
    auto it = object.find(type);
    return it == object.end() ? fallback : IsTrue(it->second);
}

// Also null when the object has no readable CKA_CLASS, since no table can be chosen without it.
const AttributeRule* FindRule(const Attributes& object, CK_ATTRIBUTE_TYPE type) {
    const std::optional<CK_ULONG> cls = GetUlong(object, CKA_CLASS);
    return cls ? FindRuleForClass(*cls, type) : nullptr;
}

namespace {

enum class Making { Create, Generate };

// The per-attribute checks of a template: every attribute known to the class, of a valid value, and none
// that the token sets itself when it makes the object this way.
CK_RV CheckGiven(CK_OBJECT_CLASS cls, const Attributes& given, bool so, Making making) {
    // The same row can be open one way and closed the other: CKA_MODULUS passes for Create and is
    // refused for Generate, CKA_MODULUS_BITS the reverse.
    const unsigned refused = making == Making::Create ? kMustNotSpecify : kMustNotSpecifyToGenerate;
    for (const auto& [type, value] : given) {
        const AttributeRule* rule = FindRuleForClass(cls, type);
        if (rule == nullptr) {
            return CKR_ATTRIBUTE_TYPE_INVALID;
        }
        if (rule->flags & refused) {
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        if (!IsValidValue(rule->kind, value)) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // Only setting the value to true needs the SO; anyone may state CKA_TRUSTED as false.
        if ((rule->flags & kOnlySoSetsTrue) && IsTrue(value) && !so) {
            return CKR_ATTRIBUTE_READ_ONLY;
        }
    }
    return CKR_OK;
}

// CKA_PRIVATE when the template leaves it out. Key material is only ever stored sealed under the token key,
// which needs a login, so a private key that is not a private object is refused.
CK_RV SetPrivacy(CK_OBJECT_CLASS cls, Attributes& given) {
    // The default is true for a private key and false for every other class. A generated key
    // passes through here twice, in ReadGenerationTemplate and again in Complete, where the value
    // is already present and is only checked.
    if (given.count(CKA_PRIVATE) == 0) {
        given[CKA_PRIVATE] = BoolValue(cls == CKO_PRIVATE_KEY);
    }
    if (cls == CKO_PRIVATE_KEY && !GetBool(given, CKA_PRIVATE, true)) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

// Gives every attribute the template left out its default, then works out the computed ones.
CK_RV Complete(CK_OBJECT_CLASS cls, Attributes& given) {
    // Never replaces a value that is already there. The None fallback is what turns a missing
    // attribute into CKR_TEMPLATE_INCOMPLETE, so a row for a required attribute must use None.
    auto fill = [&](const AttributeRule& rule) -> CK_RV {
        if (given.count(rule.type) != 0) {
            return CKR_OK;
        }
        switch (rule.fallback) {
        case None:
            return CKR_TEMPLATE_INCOMPLETE;
        case Empty:
            given[rule.type] = {};
            break;
        case False:
            given[rule.type] = BoolValue(false);
            break;
        case True:
            given[rule.type] = BoolValue(true);
            break;
        case Zero:
            given[rule.type] = UlongValue(0);
            break;
        case Unavailable:
            given[rule.type] = UlongValue(CK_UNAVAILABLE_INFORMATION);
            break;
        case Computed:
            break; // below, once every given value is known
        }
        return CKR_OK;
    };
    for (const AttributeRule& rule : kStorageRules) {
        if (CK_RV rv = fill(rule); rv != CKR_OK) {
            return rv;
        }
    }
    if (IsKeyClass(cls)) {
        for (const AttributeRule& rule : kKeyRules) {
            if (CK_RV rv = fill(rule); rv != CKR_OK) {
                return rv;
            }
        }
    }
    for (const AttributeRule& rule : ClassRules(cls)) {
        if (CK_RV rv = fill(rule); rv != CKR_OK) {
            return rv;
        }
    }

    // The computed attributes.
    if (CK_RV rv = SetPrivacy(cls, given); rv != CKR_OK) {
        return rv;
    }
    if (cls == CKO_CERTIFICATE) {
        if (given.count(CKA_CHECK_VALUE) == 0) {
            const softtoken::Bytes& value = given[CKA_VALUE];
            // The check value is the first three bytes of the SHA-1 digest of the certificate's
            // CKA_VALUE, worked out only when the template gave none. CKA_VALUE is sure to be
            // present, because its None fallback has already stopped a template without it.
            softtoken::Bytes digest = Sha1(value.data(), value.size());
            given[CKA_CHECK_VALUE] = softtoken::Bytes(digest.begin(), digest.begin() + 3);
        }
        if (given.count(CKA_NAME_HASH_ALGORITHM) == 0) {
            given[CKA_NAME_HASH_ALGORITHM] = UlongValue(CKM_SHA_1);
        }
    }
    if (IsKeyClass(cls)) {
        // RsaModulusBits serves here as a bit count for any of the key's big numbers, with zero
        // taken as no usable number. The modulus entry exists by now, since its fallback is None.
        if (RsaModulusBits(given[CKA_MODULUS]) == 0) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // An exponent of 1 would make signing hand back its input, and an even one belongs to no RSA key.
        if (const softtoken::Bytes& e = given[CKA_PUBLIC_EXPONENT];
            RsaModulusBits(e) != 0 && ((e.back() & 1) == 0 || RsaModulusBits(e) < 2)) {
            // The bit count is tested before e.back(), so an exponent left empty on a private key
            // skips the check. The numbers are big-endian, so the last byte decides parity: 65537
            // is 01 00 01, odd and 17 bits long, and passes; 4 is even and 1 has a single bit, so
            // both fail.
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        if (cls == CKO_PUBLIC_KEY) {
            // A public key cannot do without its exponent, while a private key may leave it empty.
            if (RsaModulusBits(given[CKA_PUBLIC_EXPONENT]) == 0) {
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
            // Always set from the modulus itself, replacing the size that a generation template
            // asked for.
            given[CKA_MODULUS_BITS] = UlongValue(RsaModulusBits(given[CKA_MODULUS]));
        } else if (RsaModulusBits(given[CKA_PRIVATE_EXPONENT]) == 0) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    return CKR_OK;
}

} // namespace

// `out` is written only after every step has succeeded, so a refused template leaves it as it was.
// The class is settled first because each later check picks its table by it.
CK_RV BuildObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count, bool so, Attributes& out) {
    Attributes given;
    if (CK_RV rv = ReadTemplate(tmpl, count, given, true); rv != CKR_OK) {
        return rv;
    }
    const std::optional<CK_ULONG> cls = GetUlong(given, CKA_CLASS);
    if (given.count(CKA_CLASS) == 0) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // CKA_CLASS is present at this point, so an empty `cls` means its value has the wrong size.
    if (!cls || ClassRules(*cls).empty()) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (*cls == CKO_CERTIFICATE) {
        if (given.count(CKA_CERTIFICATE_TYPE) == 0) {
            return CKR_TEMPLATE_INCOMPLETE;
        }
        // An empty optional compares unequal to any number, so a type of the wrong length is
        // refused here too.
        if (GetUlong(given, CKA_CERTIFICATE_TYPE) != CK_ULONG{CKC_X_509}) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    // The key tables describe RSA components only, so the key type has to be settled before they
    // are applied.
    if (IsKeyClass(*cls)) {
        if (given.count(CKA_KEY_TYPE) == 0) {
            return CKR_TEMPLATE_INCOMPLETE;
        }
        if (GetUlong(given, CKA_KEY_TYPE) != CK_ULONG{CKK_RSA}) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    // Must run before Complete, which adds attributes that a template may not contain, such as
    // CKA_LOCAL; checked afterwards, every key would be refused.
    if (CK_RV rv = CheckGiven(*cls, given, so, Making::Create); rv != CKR_OK) {
        return rv;
    }
    if (CK_RV rv = Complete(*cls, given); rv != CKR_OK) {
        return rv;
    }
    out = std::move(given);
    return CKR_OK;
}

CK_RV ReadGenerationTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_CLASS cls, bool so,
                             Attributes& given) {
    // ReadTemplate adds to the map it is given, so entries left from earlier use would be reported
    // as duplicates.
    given.clear();
    if (CK_RV rv = ReadTemplate(tmpl, count, given, true); rv != CKR_OK) {
        return rv;
    }
    // The mechanism says what is made; a template may repeat it, never contradict it.
    if (given.count(CKA_CLASS) != 0 && GetUlong(given, CKA_CLASS) != CK_ULONG{cls}) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (given.count(CKA_KEY_TYPE) != 0 && GetUlong(given, CKA_KEY_TYPE) != CK_ULONG{CKK_RSA}) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (CK_RV rv = CheckGiven(cls, given, so, Making::Generate); rv != CKR_OK) {
        return rv;
    }
    // Only the class's own table is searched, so this flag has no effect on a row of the common
    // key or storage tables. At present it asks for CKA_MODULUS_BITS on the public key and nothing
    // on the private one.
    for (const AttributeRule& rule : ClassRules(cls)) {
        if ((rule.flags & kMustSpecifyToGenerate) && given.count(rule.type) == 0) {
            return CKR_TEMPLATE_INCOMPLETE;
        }
    }
    // This repeats the fallback in kStorageRules, and the two must agree: Complete keeps the value
    // set here.
    if (given.count(CKA_TOKEN) == 0) {
        given[CKA_TOKEN] = BoolValue(false);
    }
    return SetPrivacy(cls, given);
}

CK_RV CompleteGeneratedKey(CK_OBJECT_CLASS cls, Attributes given, const Attributes& material,
                           CK_MECHANISM_TYPE mechanism, Attributes& out) {
    given[CKA_CLASS] = UlongValue(cls);
    given[CKA_KEY_TYPE] = UlongValue(CKK_RSA);
    // Components the class has no row for are dropped, so a private exponent in `material` never
    // reaches a public key object. For the rest, the generated value replaces the template's.
    for (const auto& [type, value] : material) {
        if (FindRuleForClass(cls, type) != nullptr) {
            given[type] = value;
        }
    }
    // Set before Complete, whose fallbacks would otherwise fill in false and
    // CK_UNAVAILABLE_INFORMATION, the values for imported keys.
    given[CKA_LOCAL] = BoolValue(true);
    given[CKA_KEY_GEN_MECHANISM] = UlongValue(mechanism);
    if (CK_RV rv = Complete(cls, given); rv != CKR_OK) {
        return rv;
    }
    // Both stay as they start: CKA_SENSITIVE cannot go back to false, nor CKA_EXTRACTABLE to true.
    if (cls == CKO_PRIVATE_KEY) {
        // Replaces the false values that Complete filled in. With the defaults, sensitive true and
        // extractable false, both become true; a template that sets CKA_EXTRACTABLE to true gets
        // CKA_NEVER_EXTRACTABLE false.
        given[CKA_ALWAYS_SENSITIVE] = BoolValue(GetBool(given, CKA_SENSITIVE, true));
        given[CKA_NEVER_EXTRACTABLE] = BoolValue(!GetBool(given, CKA_EXTRACTABLE, false));
    }
    out = std::move(given);
    return CKR_OK;
}

// Checks every change against the object as it stands before writing the first one, so the result
// does not depend on the order of the attributes and an error code means nothing was written. A
// type given twice takes its last value.
CK_RV ApplyChanges(Attributes& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count, bool so) {
    Attributes changes;
    if (CK_RV rv = ReadTemplate(tmpl, count, changes, false); rv != CKR_OK) {
        return rv;
    }
    // Applies to the whole template, even one that repeats current values. An object without the
    // attribute counts as modifiable.
    if (!GetBool(object, CKA_MODIFIABLE, true)) {
        return CKR_ACTION_PROHIBITED;
    }
    for (const auto& [type, value] : changes) {
        const AttributeRule* rule = FindRule(object, type);
        if (rule == nullptr) {
            return CKR_ATTRIBUTE_TYPE_INVALID;
        }
        auto current = object.find(type);
        // Repeating the stored value of a fixed attribute is not a change, so a template may
        // include it.
        const bool same = current != object.end() && current->second == value;
        if (!(rule->flags & kModifiable) && !same) {
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        if (!IsValidValue(rule->kind, value)) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // A missing attribute counts as false here. CKA_SENSITIVE may therefore go from false to
        // true but not back, and CKA_EXTRACTABLE from true to false but not back.
        const bool wasTrue = current != object.end() && IsTrue(current->second);
        if ((rule->flags & kStaysTrue) && wasTrue && !IsTrue(value)) {
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        if ((rule->flags & kStaysFalse) && !wasTrue && IsTrue(value)) {
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        if ((rule->flags & kOnlySoSetsTrue) && IsTrue(value) && !so) {
            return CKR_ATTRIBUTE_READ_ONLY;
        }
    }
    for (auto& [type, value] : changes) {
        object[type] = std::move(value);
    }
    return CKR_OK;
}

// A sensitive component is shown only when CKA_SENSITIVE is false and CKA_EXTRACTABLE is true;
// either one alone is not enough. The fallbacks lean towards hiding, so a key that lacks these
// attributes keeps its components hidden. CKA_MODULUS does not carry kSensitive and is always
// shown.
bool IsRevealable(const Attributes& object, CK_ATTRIBUTE_TYPE type) {
    const AttributeRule* rule = FindRule(object, type);
    if (rule == nullptr || !(rule->flags & kSensitive)) {
        return true;
    }
    return !GetBool(object, CKA_SENSITIVE, true) && GetBool(object, CKA_EXTRACTABLE, false);
}

} // namespace softtoken
