// What a token file holds, and its versioned encoding.
//
// Layout: the 8-byte magic "IXASTOKN", a 32-bit format version, the 32-bit length of the body, the body,
// and a SHA-256 digest of everything before it, which tells a damaged file from a good one. Integers are
// little-endian. The digest only tells accidents apart: whoever can write the file can also set its
// counters and make a good digest, so the decoder refuses every value the module could not live with.
// Nothing secret is in clear: PINs are kept as scrypt (in old files PBKDF2) verifiers, the token key only
// wrapped under the key each PIN derives, and every private object (a private key always is one) only as
// one AES-256-GCM blob sealed with the token key; its attributes, class included, are unreadable without a
// PIN.
#pragma once

#include "softtoken/bytes.h"
#include "softtoken/crypto.h"

#include <cstdint>
#include <map>
#include <p11-kit/pkcs11.h>
#include <string>
#include <vector>

namespace softtoken {

// Version 2 says how each PIN is hashed; version 3 has the same layout and says that a journal of changes
// (token_journal.h) may stand beside the file, so that a program knowing only version 2 refuses the file
// rather than miss the changes. Versions 1 (PBKDF2 only) and 2 are still read, and written back as version 3.
inline constexpr std::uint32_t kTokenFileVersion = 3;
inline constexpr std::uint32_t kOldestTokenFileVersion = 1;

// No honest token comes near this; a record that would be larger is never written.
inline constexpr std::size_t kMaxTokenFileSize = std::size_t{256} << 20;
inline constexpr std::uint32_t kMaxPinLength = 255;
// Token objects have uids from 1 up to below this; session objects, which are never stored, from it on.
inline constexpr std::uint64_t kFirstSessionUid = std::uint64_t{1} << 62;
// Initialisations a token may see; far beyond any real one, and far from the wrap to 0.
inline constexpr std::uint64_t kMaxGeneration = std::uint64_t{1} << 62;

using Attributes = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

struct PinRecord {
    bool set = false;
    std::uint8_t maxTries = 0;
    std::uint8_t triesLeft = 0;
    KdfCost cost;
    Bytes salt;
    Bytes verifier;
    Bytes wrappedTokenKey; // the token key sealed under this PIN's key-encryption key
    bool operator==(const PinRecord&) const = default;
};

struct StoredObject {
    std::uint64_t uid = 0;
    bool isPrivate = false;
    Attributes attributes; // public objects: every attribute; private objects: none
    Bytes sealed;          // private objects: their attributes sealed with the token key
    bool operator==(const StoredObject&) const = default;
};

// Everything a token record holds but its objects.
struct TokenHead {
    std::string serial;
    std::string label; // UTF-8, at most 32 bytes
    bool initialized = false;
    std::uint32_t minPinLen = 4;
    std::uint32_t maxPinLen = 16;
    std::uint64_t publicMemory = 0;
    std::uint64_t privateMemory = 0;
    std::uint64_t generation = 1; // grows with every initialisation; old sessions die with it
    std::uint64_t nextUid = 1;
    PinRecord so;
    PinRecord user;
    bool operator==(const TokenHead&) const = default;
};

struct TokenRecord : TokenHead {
    std::vector<StoredObject> objects;
    // Every field: what a file keeps of a record is all of it.
    bool operator==(const TokenRecord&) const = default;
};

// Refuses a file of another version; never guesses at its contents.
class UnknownVersionError : public FormatError {
public:
    using FormatError::FormatError;
};

// Throws TooLargeError for a record beyond kMaxTokenFileSize.
Bytes EncodeTokenFile(const TokenRecord& record);
// Throws FormatError (or UnknownVersionError) with a reason fit for a person. Besides the structure it checks
// every value the module relies on: PIN lengths and hashing costs within bounds, object uids unique and
// below nextUid, nextUid and the generation far from overflowing.
TokenRecord DecodeTokenFile(const Bytes& file);
// The format version and the closing digest of a file that DecodeTokenFile accepted.
std::uint32_t TokenFileVersionOf(const Bytes& file);
Bytes TokenFileDigestOf(const Bytes& file);

// The pieces of the body, shared with the journal. Each Decode checks what it decodes as DecodeTokenFile
// does; CheckHead checks the head's values, CheckObject an object's against the head it belongs to.
void EncodeHead(Encoder& e, const TokenHead& head);
TokenHead DecodeHead(Decoder& d, std::uint32_t version);
void CheckHead(const TokenHead& head);
void EncodeObject(Encoder& e, const StoredObject& object);
StoredObject DecodeObject(Decoder& d);
void CheckObject(const StoredObject& object, const TokenHead& head);
// Bytes an object and a head take in a token file, and what the file around them adds.
std::size_t EncodedObjectSize(const StoredObject& object);
std::size_t EncodedHeadSize(const TokenHead& head);
inline constexpr std::size_t kTokenFileOverhead = 16 + 4 + 32; // header, object count, digest

// The attribute list encoding used inside sealed blobs and for memory accounting.
Bytes EncodeAttributes(const Attributes& attributes);
Attributes DecodeAttributes(const Bytes& encoded);
std::size_t EncodedAttributesSize(const Attributes& attributes);

// Bytes an object takes of the token's memory: the same figure whether it is sealed or not.
std::size_t StoredObjectSize(const StoredObject& object);

// Additional data binding sealed blobs to their token and place.
std::string ObjectSealContext(const std::string& serial, std::uint64_t uid);
std::string TokenKeyWrapContext(const std::string& serial, bool so);

} // namespace softtoken
