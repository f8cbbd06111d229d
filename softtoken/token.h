// One token file as this process sees it: the last record read, the login state this process holds on it,
// the private objects unsealed for the logged-in user, and this process's session objects.
#pragma once

#include "softtoken/storage.h"
#include "softtoken/token_file.h"
#include "softtoken/token_journal.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <p11-kit/pkcs11.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace softtoken {

enum class LoginKind { None, User, So };

// An object of the token as a caller may see it: token objects first, session objects after.
struct ObjectView {
    std::uint64_t uid = 0;
    bool isToken = true;
    bool isPrivate = false;
    CK_SESSION_HANDLE owner = 0; // session objects: the session that made it
    const Attributes* attributes = nullptr;
};

// What a change to a token record gives: its result, and whether the record is written. A wrong PIN fails
// the call, yet its retry counter must be stored.
struct Change {
    CK_RV rv;
    bool write;
    Change(CK_RV result) : rv(result), write(result == CKR_OK) {}
    Change(CK_RV result, bool writeRecord) : rv(result), write(writeRecord) {}
};

// A token's file and the journal beside it, read together.
struct TokenFiles {
    FileStamp stamp;
    FileStamp journalStamp;
    std::uint32_t version = 0;
    Bytes digest; // the file's closing digest
    JournalScan journal;
    std::optional<IndexedRecord> record; // the file's record with the journal's changes
};
// Reads the file of the token `id` in `directory` and the journal beside it. When a writer folded the journal
// into a new file between the two reads, reads both again under the directory lock, unless the caller holds
// it (`locked`). Throws StorageError when the file is missing or cannot be read, FormatError when either is
// damaged.
TokenFiles ReadTokenFiles(const std::string& directory, const std::string& id, bool locked);

class Token {
public:
    Token(std::string directory, std::string id);
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token();

    const std::string& id() const { return id_; }

    // Reads the file and its journal again when another process has changed them since; cheap when nothing
    // changed.
    void Refresh();
    bool usable() const { return record_.has_value(); }
    bool exists() const { return stamp_.exists; }
    // Why the file cannot be used (damaged, unknown version, gone); empty while usable.
    const std::string& problem() const { return problem_; }
    const TokenRecord& record() const { return record_->record(); }
    std::uint64_t generation() const { return record_ ? record_->record().generation : 0; }

    // Runs `change` on the newest record under the directory lock and, when it asks for it, stores what it
    // changed: appended to the journal and synced, or, when this process writes the token for the first time
    // or the journal would outgrow the file, folded with the journal into a new file written atomically.
    // Either way a killed writer leaves the token as it was before or after the change. With `generation`
    // non-zero, the change is refused with CKR_SESSION_CLOSED when the token was initialised again meanwhile.
    // A file that cannot be read is never written, and neither is a change that would not read back: it is
    // refused instead, with CKR_DEVICE_MEMORY when the record would be too large and CKR_GENERAL_ERROR
    // otherwise.
    CK_RV Mutate(std::uint64_t generation, const std::function<Change(RecordEdit&)>& change);

    LoginKind login() const { return login_; }
    const Bytes& tokenKey() const { return tokenKey_; }
    void SetLogin(LoginKind who, Bytes tokenKey);
    void Logout();

    std::vector<ObjectView> Objects() const;
    // Both take the same time however many objects the token holds.
    std::optional<ObjectView> Find(std::uint64_t uid) const;
    const StoredObject* FindStored(std::uint64_t uid) const;

    std::uint64_t AddSessionObject(CK_SESSION_HANDLE owner, Attributes attributes);
    bool ReplaceSessionObject(std::uint64_t uid, Attributes attributes);
    void RemoveSessionObject(std::uint64_t uid);
    // Gives the uids removed.
    std::vector<std::uint64_t> RemoveSessionObjectsOf(CK_SESSION_HANDLE owner);

    std::uint64_t UsedMemory(bool privateMemory) const;

private:
    // Whether the files on disk are not the ones last read (or there were none).
    bool Stale() const;
    // `locked`: the caller holds the directory lock, so nobody writes meanwhile.
    void Load(bool locked);
    void Store(const JournalEntry& entry, const Bytes& encoded);
    void Fold(const JournalEntry& entry);
    void Unseal();
    void UnsealObject(const StoredObject& object);

    struct Unsealed {
        Bytes sealed; // the blob it came from, to notice a new one
        Attributes attributes;
    };
    struct SessionObject {
        CK_SESSION_HANDLE owner;
        bool isPrivate;
        Attributes attributes;
    };

    std::string directory_;
    std::string id_;
    std::string path_;
    std::string journalPath_;
    FileStamp stamp_;
    FileStamp journalStamp_;
    std::optional<IndexedRecord> record_;
    std::uint32_t fileVersion_ = 0;
    Bytes fileDigest_;
    // What the journal holds for the file read: whether it continues it, its whole records and their end.
    bool journalBound_ = false;
    std::size_t journalRecords_ = 0;
    std::size_t journalEnd_ = 0;
    Bytes journalDigest_;
    bool wrote_ = false; // this process has written the token since it opened it
    std::string problem_;
    LoginKind login_ = LoginKind::None;
    Bytes tokenKey_;
    std::map<std::uint64_t, Unsealed> unsealed_;
    std::map<std::uint64_t, SessionObject> sessionObjects_;
    std::uint64_t nextSessionUid_ = kFirstSessionUid;
};

// A stored object for these attributes: sealed under the token key when private.
StoredObject MakeStoredObject(const TokenHead& record, std::uint64_t uid, const Attributes& attributes,
                              const Bytes& tokenKey);

} // namespace softtoken
