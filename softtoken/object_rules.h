// The standard's attribute tables for the object classes the token keeps (data, X.509 certificates, RSA
// public and private keys), and the checks C_CreateObject, C_GenerateKeyPair, C_SetAttributeValue and
// C_GetAttributeValue make with them.
#pragma once

#include "softtoken/token_file.h"

#include <optional>
#include <p11-kit/pkcs11.h>

namespace softtoken {

// The longest attribute value a template may carry. Longer ones are refused before a byte is read, since
// the caller's length is all there is to go by.
inline constexpr CK_ULONG kMaxValueSize = CK_ULONG{1} << 24;

// The footnotes of the standard's attribute tables that this token acts on, under their meaning.
enum AttributeFlag : unsigned {
    kMustSpecify = 1u << 0,    // footnote 1: C_CreateObject needs it
    kMustNotSpecify = 1u << 1, // footnote 2: C_CreateObject refuses it; the token sets it
    kSensitive = 1u << 2,      // footnote 7: hidden while CKA_SENSITIVE is true or CKA_EXTRACTABLE false
    kModifiable = 1u << 3,     // footnote 8: C_SetAttributeValue may change it
    kOnlySoSetsTrue = 1u << 4, // footnote 10
    kStaysTrue = 1u << 5,      // footnote 11: once true, read-only
    kStaysFalse = 1u << 6,     // footnote 12: once false, read-only
    kMustSpecifyToGenerate = 1u << 7,    // footnote 3: C_GenerateKeyPair needs it
    kMustNotSpecifyToGenerate = 1u << 8, // footnote 4: C_GenerateKeyPair refuses it; the token makes it
};

enum class ValueKind { Bool, Ulong, ByteString, Date, MechanismList };

// What an attribute the template leaves out gets.
enum class Fallback { None, Empty, False, True, Zero, Unavailable, Computed };

struct AttributeRule {
    CK_ATTRIBUTE_TYPE type;
    ValueKind kind;
    unsigned flags;
    Fallback fallback;
};

// The rule for an attribute of an object with these attributes; null when the class has no such attribute.
const AttributeRule* FindRule(const Attributes& object, CK_ATTRIBUTE_TYPE type);

// Builds the complete attribute set of a new object from a C_CreateObject template. `so` tells whether the
// SO is logged in (footnote 10).
CK_RV BuildObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count, bool so, Attributes& out);

// Reads and checks one template of C_GenerateKeyPair, for the key of class `cls` (public or private RSA key),
// by the rules BuildObject applies, with the generation footnotes in place of the creation ones. A class or
// key type the template names must be the key's (CKR_TEMPLATE_INCONSISTENT otherwise). `given` gets the
// template's attributes and CKA_TOKEN and CKA_PRIVATE as the key will have them; nothing of it is kept
// when the key is not made, so the slow generation starts only from a template that will be accepted.
CK_RV ReadGenerationTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_CLASS cls, bool so,
                             Attributes& given);

// The complete attribute set of a generated key: `given` from ReadGenerationTemplate, the new key's
// components (`material`: CKA_MODULUS, CKA_PUBLIC_EXPONENT and, for the private key, the private ones),
// and what the token sets for keys it makes (CKA_LOCAL, CKA_KEY_GEN_MECHANISM, CKA_ALWAYS_SENSITIVE,
// CKA_NEVER_EXTRACTABLE).
CK_RV CompleteGeneratedKey(CK_OBJECT_CLASS cls, Attributes given, const Attributes& material,
                           CK_MECHANISM_TYPE mechanism, Attributes& out);

// Applies a C_SetAttributeValue template to `object`; on failure `object` may be partly changed, so callers
// work on a copy.
CK_RV ApplyChanges(Attributes& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count, bool so);

// False for an attribute that footnote 7 hides on this object.
bool IsRevealable(const Attributes& object, CK_ATTRIBUTE_TYPE type);

std::optional<CK_ULONG> GetUlong(const Attributes& object, CK_ATTRIBUTE_TYPE type);
bool GetBool(const Attributes& object, CK_ATTRIBUTE_TYPE type, bool fallback);
Bytes UlongValue(CK_ULONG value);
Bytes BoolValue(bool value);

} // namespace softtoken
