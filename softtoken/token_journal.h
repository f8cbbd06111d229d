// The journal beside a token file: the changes made since the file was last written, one record per change,
// appended and synced, so that a change costs what it changes and not the whole token.
//
// Layout of "<id>.journal": the 8-byte magic "IXASJRNL", a 32-bit version, and the 32-byte digest that closes
// the token file it continues (TokenFileDigestOf). Then one record per change: a 32-bit length, the change,
// and the SHA-256 of the record before it (for the first, the token file's digest), the length and the
// change. The chain ties every record to the file and to every record before it.
//
// A record cut short or with a wrong digest at the very end is a change whose writer was killed while it
// appended: it never happened, and the next writer cuts it off before it appends. A wrong record with more
// bytes after it is damage. A journal that names another file was left by a writer killed while it folded
// the journal into a new token file, or does not belong to this token at all: it is passed over.
#pragma once

#include "softtoken/bytes.h"
#include "softtoken/token_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace softtoken {

inline constexpr const char* kJournalSuffix = ".journal";
inline constexpr std::uint32_t kJournalVersion = 1;
inline constexpr std::size_t kJournalHeaderSize = 8 + 4 + 32;
// The journal is folded into the token file once it would outgrow the file, or this, whichever is larger.
inline constexpr std::size_t kJournalFloor = std::size_t{64} << 10;

std::string JournalFileName(const std::string& id);

// One change to a record. Put adds the object or replaces the one with its uid; Head sets every field but
// the objects.
struct Edit {
    enum class Kind : std::uint8_t { Head = 1, Put = 2, Remove = 3, Clear = 4 };
    Kind kind = Kind::Head;
    TokenHead head;
    StoredObject object;
    std::uint64_t uid = 0; // Remove
};
using JournalEntry = std::vector<Edit>;

// Throws TooLargeError for a change beyond a journal record; the decoder FormatError, with the checks the
// token file's decoder makes on each head and object.
Bytes EncodeJournalEntry(const JournalEntry& entry);
JournalEntry DecodeJournalEntry(const std::uint8_t* data, std::size_t size);

Bytes JournalHeader(const Bytes& fileDigest);
// The record of one encoded change after the record whose digest is `previous`; `digest` receives its own.
Bytes JournalRecord(const Bytes& entry, const Bytes& previous, Bytes& digest);

struct JournalScan {
    bool bound = false;                // it continues the file whose digest was given
    std::vector<JournalEntry> entries; // of the whole records
    std::size_t end = 0;               // bytes of the header and the whole records
    Bytes digest;                      // of the last whole record; the file's when there is none
};
// Throws FormatError for a damaged journal. Of a journal that is not bound, only `bound` is set.
JournalScan ScanJournal(const Bytes& journal, const Bytes& fileDigest);

// A token record with its objects indexed by uid and its sizes counted, changed one entry at a time. The same
// steps replay a journal and apply a writer's change, so both give the same record, objects in the same
// order.
class IndexedRecord {
public:
    explicit IndexedRecord(TokenRecord record);

    const TokenRecord& record() const { return record_; }
    const StoredObject* Find(std::uint64_t uid) const;
    // Bytes of the token's public or private memory its objects take.
    std::uint64_t Used(bool privateMemory) const { return privateMemory ? usedPrivate_ : usedPublic_; }
    // Of the token file the record would be written as.
    std::size_t FileSize() const;

    // Throws FormatError when the entry does not fit this record (an unknown uid, one out of range, another
    // serial) and TooLargeError when the record would outgrow a token file; the record is left as it was.
    void Check(const JournalEntry& entry) const;
    // Check, then change.
    void Apply(const JournalEntry& entry);

private:
    void Put(StoredObject object);
    void Remove(std::uint64_t uid);
    void Count(const StoredObject& object, int sign);

    TokenRecord record_;
    std::unordered_map<std::uint64_t, std::size_t> index_; // uid to its place in record_.objects
    std::uint64_t usedPublic_ = 0;
    std::uint64_t usedPrivate_ = 0;
    std::size_t objectsSize_ = 0; // encoded, as in a token file
};

// A change as a writer makes it: the record's own fields on a copy, its objects through edits, which are what
// the journal keeps. The objects as they stand before the change are in current().
class RecordEdit : public TokenHead {
public:
    explicit RecordEdit(const IndexedRecord& current) : TokenHead(current.record()), current_(current) {}

    const IndexedRecord& current() const { return current_; }
    void Put(StoredObject object);
    void Remove(std::uint64_t uid);
    void ClearObjects();
    // The head first when it changed, then the edits in the order made.
    JournalEntry Entry() const;

private:
    const IndexedRecord& current_;
    std::vector<Edit> edits_;
};

} // namespace softtoken
