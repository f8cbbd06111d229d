#include "softtoken/token_file.h"

#include "softtoken/crypto.h"

#include <algorithm>
#include <cstring>

namespace softtoken {
namespace {

constexpr char kMagic[8] = {'I', 'X', 'A', 'S', 'T', 'O', 'K', 'N'};
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kDigestSize = 32;
constexpr std::size_t kAttributeOverhead = 12; // type and length

// A byte that is 0 or 1; any other value is damage, named by `damage`.
bool Flag(Decoder& d, const char* damage) {
    const std::uint8_t value = d.u8();
    if (value > 1) {
        throw FormatError(damage);
    }
    return value == 1;
}

void EncodePin(Encoder& e, const PinRecord& pin) {
    e.u8(pin.set ? 1 : 0);
    e.u8(pin.maxTries);
    e.u8(pin.triesLeft);
    e.u8(static_cast<std::uint8_t>(pin.cost.kdf));
    if (pin.cost.kdf == PinKdf::Pbkdf2Sha512) {
        e.u32(pin.cost.iterations);
    } else {
        e.u64(pin.cost.n);
        e.u32(pin.cost.r);
        e.u32(pin.cost.p);
    }
    e.bytes(pin.salt);
    e.bytes(pin.verifier);
    e.bytes(pin.wrappedTokenKey);
}

PinRecord DecodePin(Decoder& d, std::uint32_t version) {
    PinRecord pin;
    pin.set = Flag(d, "damaged PIN record");
    pin.maxTries = d.u8();
    pin.triesLeft = d.u8();
    // Version 1 knew PBKDF2 only.
    const std::uint8_t kdf = version == 1 ? static_cast<std::uint8_t>(PinKdf::Pbkdf2Sha512) : d.u8();
    if (kdf == static_cast<std::uint8_t>(PinKdf::Pbkdf2Sha512)) {
        pin.cost.kdf = PinKdf::Pbkdf2Sha512;
        pin.cost.iterations = d.u32();
    } else if (kdf == static_cast<std::uint8_t>(PinKdf::Scrypt)) {
        pin.cost.kdf = PinKdf::Scrypt;
        pin.cost.n = d.u64();
        pin.cost.r = d.u32();
        pin.cost.p = d.u32();
    } else {
        throw FormatError("a PIN record names an unknown hash");
    }
    pin.salt = d.bytes();
    pin.verifier = d.bytes();
    pin.wrappedTokenKey = d.bytes();
    if (pin.set && (pin.salt.empty() || pin.verifier.empty() || pin.triesLeft > pin.maxTries)) {
        throw FormatError("damaged PIN record");
    }
    if (pin.set && !IsAcceptableCost(pin.cost)) {
        throw FormatError("a PIN record asks for a hashing cost out of bounds");
    }
    return pin;
}

void EncodeAttributeList(Encoder& e, const Attributes& attributes) {
    e.length(attributes.size());
    for (const auto& [type, value] : attributes) {
        e.u64(type);
        e.bytes(value);
    }
}

Attributes DecodeAttributeList(Decoder& d) {
    Attributes attributes;
    const std::uint32_t n = d.count(kAttributeOverhead);
    for (std::uint32_t i = 0; i < n; ++i) {
        const CK_ATTRIBUTE_TYPE type = d.u64();
        Bytes value = d.bytes();
        if (!attributes.emplace(type, std::move(value)).second) {
            throw FormatError("an attribute appears twice");
        }
    }
    return attributes;
}

} // namespace

void EncodeHead(Encoder& e, const TokenHead& h) {
    e.text(h.serial);
    e.text(h.label);
    e.u8(h.initialized ? 1 : 0);
    e.u32(h.minPinLen);
    e.u32(h.maxPinLen);
    e.u64(h.publicMemory);
    e.u64(h.privateMemory);
    e.u64(h.generation);
    e.u64(h.nextUid);
    EncodePin(e, h.so);
    EncodePin(e, h.user);
}

TokenHead DecodeHead(Decoder& d, std::uint32_t version) {
    TokenHead h;
    h.serial = d.text();
    h.label = d.text();
    h.initialized = Flag(d, "its token description is damaged");
    h.minPinLen = d.u32();
    h.maxPinLen = d.u32();
    h.publicMemory = d.u64();
    h.privateMemory = d.u64();
    h.generation = d.u64();
    h.nextUid = d.u64();
    h.so = DecodePin(d, version);
    h.user = DecodePin(d, version);
    CheckHead(h);
    return h;
}

void CheckHead(const TokenHead& h) {
    if (h.serial.empty() || h.label.size() > 32 || h.minPinLen < 1 || h.minPinLen > h.maxPinLen ||
        h.maxPinLen > kMaxPinLength) {
        throw FormatError("its token description is damaged");
    }
    if (h.nextUid > kFirstSessionUid || h.generation == 0 || h.generation > kMaxGeneration) {
        throw FormatError("its counters are out of range");
    }
}

void EncodeObject(Encoder& e, const StoredObject& o) {
    e.u64(o.uid);
    e.u8(o.isPrivate ? 1 : 0);
    EncodeAttributeList(e, o.attributes);
    e.bytes(o.sealed);
}

StoredObject DecodeObject(Decoder& d) {
    StoredObject o;
    o.uid = d.u64();
    o.isPrivate = Flag(d, "damaged object record");
    o.attributes = DecodeAttributeList(d);
    o.sealed = d.bytes();
    return o;
}

void CheckObject(const StoredObject& o, const TokenHead& head) {
    if (o.isPrivate != !o.sealed.empty() || (o.isPrivate && o.sealed.size() < kSealOverhead) || o.uid == 0 ||
        o.uid >= head.nextUid) {
        throw FormatError("damaged object record");
    }
}

std::size_t EncodedObjectSize(const StoredObject& o) {
    return 8 + 1 + EncodedAttributesSize(o.attributes) + 4 + o.sealed.size();
}

std::size_t EncodedHeadSize(const TokenHead& head) {
    Encoder e;
    EncodeHead(e, head);
    return e.result().size();
}

Bytes EncodeTokenFile(const TokenRecord& r) {
    Encoder body;
    EncodeHead(body, r);
    body.length(r.objects.size());
    for (const StoredObject& o : r.objects) {
        EncodeObject(body, o);
    }

    if (body.result().size() > kMaxTokenFileSize - kHeaderSize - kDigestSize) {
        throw TooLargeError("the token would not fit in a token file");
    }
    Encoder file;
    file.raw(reinterpret_cast<const std::uint8_t*>(kMagic), sizeof kMagic);
    file.u32(kTokenFileVersion);
    file.length(body.result().size());
    file.raw(body.result().data(), body.result().size());
    Bytes digest = Sha256(file.result().data(), file.result().size());
    file.raw(digest.data(), digest.size());
    return std::move(file.result());
}

TokenRecord DecodeTokenFile(const Bytes& file) {
    if (file.size() < sizeof kMagic || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) {
        throw FormatError("it is not a token file");
    }
    if (file.size() < kHeaderSize) {
        throw FormatError("the file is cut short");
    }
    if (file.size() > kMaxTokenFileSize) {
        throw FormatError("it is larger than any token file can be");
    }
    Decoder header(file.data() + sizeof kMagic, kHeaderSize - sizeof kMagic);
    const std::uint32_t version = header.u32();
    const std::uint32_t bodySize = header.u32();
    if (version < kOldestTokenFileVersion || version > kTokenFileVersion) {
        throw UnknownVersionError("its format version " + std::to_string(version) +
                                  " is not one this program knows (it knows versions " +
                                  std::to_string(kOldestTokenFileVersion) + " to " +
                                  std::to_string(kTokenFileVersion) + ")");
    }
    if (file.size() != kHeaderSize + std::size_t{bodySize} + kDigestSize) {
        throw FormatError("the file is cut short or has bytes added");
    }
    const Bytes digest = Sha256(file.data(), kHeaderSize + bodySize);
    if (std::memcmp(digest.data(), file.data() + kHeaderSize + bodySize, kDigestSize) != 0) {
        throw FormatError("its checksum does not match: the file is damaged");
    }

    Decoder d(file.data() + kHeaderSize, bodySize);
    TokenRecord r;
    static_cast<TokenHead&>(r) = DecodeHead(d, version);
    const std::uint32_t n = d.count(8 + 1 + 4 + 4);
    r.objects.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        StoredObject o = DecodeObject(d);
        CheckObject(o, r);
        r.objects.push_back(std::move(o));
    }
    d.expectEnd();
    std::vector<std::uint64_t> uids;
    uids.reserve(r.objects.size());
    for (const StoredObject& o : r.objects) {
        uids.push_back(o.uid);
    }
    std::sort(uids.begin(), uids.end());
    if (std::adjacent_find(uids.begin(), uids.end()) != uids.end()) {
        throw FormatError("two objects have the same uid");
    }
    return r;
}

std::uint32_t TokenFileVersionOf(const Bytes& file) {
    Decoder header(file.data() + sizeof kMagic, kHeaderSize - sizeof kMagic);
    return header.u32();
}

Bytes TokenFileDigestOf(const Bytes& file) {
    return Bytes(file.end() - kDigestSize, file.end());
}

Bytes EncodeAttributes(const Attributes& attributes) {
    Encoder e;
    EncodeAttributeList(e, attributes);
    return std::move(e.result());
}

Attributes DecodeAttributes(const Bytes& encoded) {
    Decoder d(encoded);
    Attributes attributes = DecodeAttributeList(d);
    d.expectEnd();
    return attributes;
}

std::size_t EncodedAttributesSize(const Attributes& attributes) {
    std::size_t size = 4;
    for (const auto& [type, value] : attributes) {
        size += kAttributeOverhead + value.size();
    }
    return size;
}

std::size_t StoredObjectSize(const StoredObject& object) {
    const std::size_t body =
        object.isPrivate ? object.sealed.size() - kSealOverhead : EncodedAttributesSize(object.attributes);
    return 8 + body;
}

std::string ObjectSealContext(const std::string& serial, std::uint64_t uid) {
    return "ixa-softtoken object " + serial + " " + std::to_string(uid);
}

std::string TokenKeyWrapContext(const std::string& serial, bool so) {
    return "ixa-softtoken token key " + serial + (so ? " so" : " user");
}

} // namespace softtoken
