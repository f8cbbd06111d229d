#include "softtoken/token_journal.h"

#include "softtoken/crypto.h"

#include <cstring>
#include <map>
#include <optional>
#include <unordered_set>

namespace softtoken {
namespace {

constexpr char kJournalMagic[8] = {'I', 'X', 'A', 'S', 'J', 'R', 'N', 'L'};
constexpr std::size_t kDigestSize = 32;

Bytes LengthBytes(std::uint32_t n) {
    Encoder e;
    e.u32(n);
    return std::move(e.result());
}

Bytes ChainDigest(const Bytes& previous, const std::uint8_t* entry, std::uint32_t size) {
    Bytes input = previous;
    const Bytes length = LengthBytes(size);
    input.insert(input.end(), length.begin(), length.end());
    input.insert(input.end(), entry, entry + size);
    return Sha256(input.data(), input.size());
}

} // namespace

std::string JournalFileName(const std::string& id) {
    return id + kJournalSuffix;
}

Bytes EncodeJournalEntry(const JournalEntry& entry) {
    Encoder e;
    for (const Edit& edit : entry) {
        e.u8(static_cast<std::uint8_t>(edit.kind));
        switch (edit.kind) {
        case Edit::Kind::Head:
            EncodeHead(e, edit.head);
            break;
        case Edit::Kind::Put:
            EncodeObject(e, edit.object);
            break;
        case Edit::Kind::Remove:
            e.u64(edit.uid);
            break;
        case Edit::Kind::Clear:
            break;
        }
    }
    // A record must be readable back: no larger than a token file may be.
    if (e.result().size() > kMaxTokenFileSize - kJournalHeaderSize - 4 - kDigestSize) {
        throw TooLargeError("the change would not fit in a journal");
    }
    return std::move(e.result());
}

JournalEntry DecodeJournalEntry(const std::uint8_t* data, std::size_t size) {
    Decoder d(data, size);
    JournalEntry entry;
    while (d.remaining() != 0) {
        Edit edit;
        edit.kind = static_cast<Edit::Kind>(d.u8());
        switch (edit.kind) {
        case Edit::Kind::Head:
            edit.head = DecodeHead(d, kTokenFileVersion);
            break;
        case Edit::Kind::Put:
            edit.object = DecodeObject(d);
            break;
        case Edit::Kind::Remove:
            edit.uid = d.u64();
            break;
        case Edit::Kind::Clear:
            break;
        default:
            throw FormatError("its journal names an unknown change");
        }
        entry.push_back(std::move(edit));
    }
    if (entry.empty()) {
        throw FormatError("its journal holds an empty change");
    }
    return entry;
}

Bytes JournalHeader(const Bytes& fileDigest) {
    Encoder e;
    e.raw(reinterpret_cast<const std::uint8_t*>(kJournalMagic), sizeof kJournalMagic);
    e.u32(kJournalVersion);
    e.raw(fileDigest.data(), fileDigest.size());
    return std::move(e.result());
}

Bytes JournalRecord(const Bytes& entry, const Bytes& previous, Bytes& digest) {
    const std::uint32_t size = static_cast<std::uint32_t>(entry.size());
    digest = ChainDigest(previous, entry.data(), size);
    Bytes record = LengthBytes(size);
    record.insert(record.end(), entry.begin(), entry.end());
    record.insert(record.end(), digest.begin(), digest.end());
    return record;
}

JournalScan ScanJournal(const Bytes& journal, const Bytes& fileDigest) {
    JournalScan scan;
    // A journal is only ever created whole (written aside, then renamed), so a short header is damage.
    if (journal.size() < kJournalHeaderSize ||
        std::memcmp(journal.data(), kJournalMagic, sizeof kJournalMagic) != 0) {
        throw FormatError("its journal is not a journal or is cut short");
    }
    Decoder header(journal.data() + sizeof kJournalMagic, 4);
    const std::uint32_t version = header.u32();
    if (version != kJournalVersion) {
        throw UnknownVersionError("its journal's format version " + std::to_string(version) +
                                  " is not one this program knows");
    }
    if (std::memcmp(journal.data() + 12, fileDigest.data(), kDigestSize) != 0) {
        return scan;
    }
    scan.bound = true;
    scan.digest = fileDigest;
    std::size_t pos = kJournalHeaderSize;
    while (pos < journal.size()) {
        const std::size_t left = journal.size() - pos;
        if (left < 4) {
            break; // cut short: an append that never finished
        }
        Decoder length(journal.data() + pos, 4);
        const std::uint32_t size = length.u32();
        if (std::size_t{size} > left - 4 || left - 4 - size < kDigestSize) {
            break; // runs past the end: an append that never finished
        }
        const std::uint8_t* entry = journal.data() + pos + 4;
        const Bytes digest = ChainDigest(scan.digest, entry, size);
        const std::size_t next = pos + 4 + size + kDigestSize;
        if (std::memcmp(digest.data(), entry + size, kDigestSize) != 0) {
            if (next == journal.size()) {
                break; // the last record, not all of it on disk: an append that never finished
            }
            throw FormatError("its journal is damaged");
        }
        scan.entries.push_back(DecodeJournalEntry(entry, size));
        scan.digest = digest;
        pos = next;
    }
    scan.end = pos;
    return scan;
}

IndexedRecord::IndexedRecord(TokenRecord record) : record_(std::move(record)) {
    index_.reserve(record_.objects.size());
    for (std::size_t i = 0; i < record_.objects.size(); ++i) {
        index_.emplace(record_.objects[i].uid, i);
        Count(record_.objects[i], 1);
    }
}

const StoredObject* IndexedRecord::Find(std::uint64_t uid) const {
    auto it = index_.find(uid);
    return it == index_.end() ? nullptr : &record_.objects[it->second];
}

std::size_t IndexedRecord::FileSize() const {
    return kTokenFileOverhead + EncodedHeadSize(record_) + objectsSize_;
}

void IndexedRecord::Check(const JournalEntry& entry) const {
    TokenHead head = record_;
    bool cleared = false;
    std::map<std::uint64_t, std::size_t> added; // uid to its encoded size
    std::unordered_set<std::uint64_t> removed;
    std::size_t objectsSize = objectsSize_;
    const auto stored = [&](std::uint64_t uid) -> const StoredObject* {
        return cleared || removed.contains(uid) ? nullptr : Find(uid);
    };
    const auto sizeOf = [&](std::uint64_t uid) -> std::optional<std::size_t> {
        if (auto it = added.find(uid); it != added.end()) {
            return it->second;
        }
        if (const StoredObject* object = stored(uid)) {
            return EncodedObjectSize(*object);
        }
        return std::nullopt;
    };
    for (const Edit& edit : entry) {
        switch (edit.kind) {
        case Edit::Kind::Head:
            CheckHead(edit.head);
            if (edit.head.serial != head.serial) {
                throw FormatError("its journal belongs to the token " + edit.head.serial);
            }
            if (edit.head.nextUid < head.nextUid) {
                // Never done by a writer; allowed only while every object stays below it.
                for (const StoredObject& object : record_.objects) {
                    if (stored(object.uid) != nullptr && object.uid >= edit.head.nextUid) {
                        throw FormatError("damaged object record");
                    }
                }
                for (const auto& [uid, size] : added) {
                    if (uid >= edit.head.nextUid) {
                        throw FormatError("damaged object record");
                    }
                }
            }
            head = edit.head;
            break;
        case Edit::Kind::Put: {
            CheckObject(edit.object, head);
            if (const std::optional<std::size_t> old = sizeOf(edit.object.uid)) {
                objectsSize -= *old;
            }
            const std::size_t size = EncodedObjectSize(edit.object);
            objectsSize += size;
            added[edit.object.uid] = size;
            break;
        }
        case Edit::Kind::Remove: {
            const std::optional<std::size_t> old = sizeOf(edit.uid);
            if (!old) {
                throw FormatError("its journal removes an object the token does not hold");
            }
            objectsSize -= *old;
            added.erase(edit.uid);
            removed.insert(edit.uid);
            break;
        }
        case Edit::Kind::Clear:
            cleared = true;
            added.clear();
            removed.clear();
            objectsSize = 0;
            break;
        }
    }
    if (kTokenFileOverhead + EncodedHeadSize(head) + objectsSize > kMaxTokenFileSize) {
        throw TooLargeError("the token would not fit in a token file");
    }
}

void IndexedRecord::Apply(const JournalEntry& entry) {
    Check(entry);
    for (const Edit& edit : entry) {
        switch (edit.kind) {
        case Edit::Kind::Head:
            static_cast<TokenHead&>(record_) = edit.head;
            break;
        case Edit::Kind::Put:
            Put(edit.object);
            break;
        case Edit::Kind::Remove:
            Remove(edit.uid);
            break;
        case Edit::Kind::Clear:
            record_.objects.clear();
            index_.clear();
            usedPublic_ = usedPrivate_ = 0;
            objectsSize_ = 0;
            break;
        }
    }
}

void IndexedRecord::Put(StoredObject object) {
    if (auto it = index_.find(object.uid); it != index_.end()) {
        StoredObject& old = record_.objects[it->second];
        Count(old, -1);
        old = std::move(object);
        Count(old, 1);
        return;
    }
    index_.emplace(object.uid, record_.objects.size());
    record_.objects.push_back(std::move(object));
    Count(record_.objects.back(), 1);
}

void IndexedRecord::Remove(std::uint64_t uid) {
    const auto it = index_.find(uid);
    const std::size_t place = it->second;
    Count(record_.objects[place], -1);
    index_.erase(it);
    record_.objects.erase(record_.objects.begin() + static_cast<std::ptrdiff_t>(place));
    for (std::size_t i = place; i < record_.objects.size(); ++i) {
        index_[record_.objects[i].uid] = i;
    }
}

void IndexedRecord::Count(const StoredObject& object, int sign) {
    const std::uint64_t used = StoredObjectSize(object);
    const std::size_t encoded = EncodedObjectSize(object);
    std::uint64_t& total = object.isPrivate ? usedPrivate_ : usedPublic_;
    if (sign > 0) {
        total += used;
        objectsSize_ += encoded;
    } else {
        total -= used;
        objectsSize_ -= encoded;
    }
}

void RecordEdit::Put(StoredObject object) {
    Edit edit;
    edit.kind = Edit::Kind::Put;
    edit.object = std::move(object);
    edits_.push_back(std::move(edit));
}

void RecordEdit::Remove(std::uint64_t uid) {
    Edit edit;
    edit.kind = Edit::Kind::Remove;
    edit.uid = uid;
    edits_.push_back(std::move(edit));
}

void RecordEdit::ClearObjects() {
    Edit edit;
    edit.kind = Edit::Kind::Clear;
    edits_.push_back(std::move(edit));
}

JournalEntry RecordEdit::Entry() const {
    JournalEntry entry;
    const TokenHead& head = *this;
    if (head != static_cast<const TokenHead&>(current_.record())) {
        Edit edit;
        edit.kind = Edit::Kind::Head;
        edit.head = head;
        entry.push_back(std::move(edit));
    }
    entry.insert(entry.end(), edits_.begin(), edits_.end());
    return entry;
}

} // namespace softtoken
