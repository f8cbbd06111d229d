// The software token's journal reader, over a fixed token file. The bytes are scanned as a journal as they
// are, and also cut into records that get a good header, lengths and chained digests (each record's length
// is the input's next byte), since the digests would otherwise turn away almost every input. Whatever
// replays onto the file's record must fold into a token file that decodes to the same record, and a record
// that is refused leaves the record as it was.
#include "softtoken/token_file.h"
#include "softtoken/token_journal.h"
#include "tests/fuzz/fuzz_check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const softtoken::TokenRecord& Base() {
    static const softtoken::TokenRecord record = [] {
        softtoken::TokenRecord r;
        r.serial = "FUZZ-0001";
        r.label = "Token";
        r.nextUid = 4;
        for (std::uint64_t uid : {1, 3}) {
            softtoken::StoredObject object;
            object.uid = uid;
            object.attributes[0x3] = softtoken::ToBytes("object " + std::to_string(uid));
            r.objects.push_back(object);
        }
        return r;
    }();
    return record;
}

void Replay(const softtoken::Bytes& journal, const softtoken::Bytes& digest) {
    softtoken::JournalScan scan;
    try {
        scan = softtoken::ScanJournal(journal, digest);
    } catch (const softtoken::FormatError&) {
        return;
    }
    FUZZ_CHECK(scan.end <= journal.size());
    softtoken::IndexedRecord record(Base());
    for (const softtoken::JournalEntry& entry : scan.entries) {
        const softtoken::TokenRecord before = record.record();
        try {
            record.Apply(entry);
        } catch (const softtoken::FormatError&) {
            FUZZ_CHECK(record.record() == before);
            return;
        }
        const softtoken::Bytes file = softtoken::EncodeTokenFile(record.record());
        FUZZ_CHECK(file.size() == record.FileSize());
        FUZZ_CHECK(softtoken::DecodeTokenFile(file) == record.record());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const softtoken::Bytes digest = softtoken::TokenFileDigestOf(softtoken::EncodeTokenFile(Base()));
    Replay(softtoken::Bytes(data, data + size), digest);

    softtoken::Bytes journal = softtoken::JournalHeader(digest);
    softtoken::Bytes previous = digest;
    for (std::size_t pos = 0; pos < size;) {
        const std::size_t length = std::min<std::size_t>(data[pos], size - pos - 1);
        const softtoken::Bytes entry(data + pos + 1, data + pos + 1 + length);
        softtoken::Bytes next;
        const softtoken::Bytes record = softtoken::JournalRecord(entry, previous, next);
        journal.insert(journal.end(), record.begin(), record.end());
        previous = next;
        pos += 1 + length;
    }
    Replay(journal, digest);
    return 0;
}
