#include "softtoken/token.h"

#include "softtoken/crypto.h"
#include "softtoken/object_rules.h"

#include <algorithm>

namespace softtoken {

Token::Token(std::string directory, std::string id)
    : directory_(std::move(directory)), id_(std::move(id)), path_(JoinPath(directory_, TokenFileName(id_))),
      journalPath_(JoinPath(directory_, JournalFileName(id_))) {
    Load(false);
}

Token::~Token() {
    Logout();
}

void Token::Refresh() {
    if (Stale()) {
        Load(false);
    }
}

bool Token::Stale() const {
    return !stamp_.exists || StampOf(path_) != stamp_ || StampOf(journalPath_) != journalStamp_;
}

void Token::Load(bool locked) {
    const std::uint64_t before = generation();
    try {
        TokenFiles files = ReadTokenFiles(directory_, id_, locked);
        stamp_ = files.stamp;
        journalStamp_ = files.journalStamp;
        record_ = std::move(files.record);
        fileVersion_ = files.version;
        fileDigest_ = std::move(files.digest);
        journalBound_ = files.journal.bound;
        journalRecords_ = files.journal.entries.size();
        journalEnd_ = files.journal.end;
        journalDigest_ = std::move(files.journal.digest);
        problem_.clear();
    } catch (const FormatError& e) {
        record_.reset();
        stamp_ = StampOf(path_);
        journalStamp_ = StampOf(journalPath_);
        problem_ = "The token file " + path_ + " cannot be used: " + e.what() + ". It is left as it is.";
    } catch (const StorageError& e) {
        // Whatever sits at the path (a link, a FIFO, a file we may not read) is a token that cannot be
        // used, not an empty reader.
        record_.reset();
        stamp_ = StampOf(path_);
        journalStamp_ = StampOf(journalPath_);
        problem_ = e.what();
    }
    if (!record_ || record_->record().generation != before) {
        Logout();
        sessionObjects_.clear();
    }
    Unseal();
}

namespace {

// The file and the journal as read one after the other; nullopt when a writer folded the journal into a new
// file between the two reads.
std::optional<TokenFiles> ReadTokenFilesOnce(const std::string& path, const std::string& journalPath,
                                             const std::string& id) {
    TokenFiles files;
    const std::optional<Bytes> content = ReadWholeFile(path, kMaxTokenFileSize, &files.stamp);
    if (!content) {
        throw StorageError("the token file " + path + " is missing");
    }
    TokenRecord record = DecodeTokenFile(*content);
    if (record.serial != id) {
        throw FormatError("it belongs to the token " + record.serial);
    }
    files.version = TokenFileVersionOf(*content);
    files.digest = TokenFileDigestOf(*content);
    const std::optional<Bytes> journal = ReadWholeFile(journalPath, kMaxTokenFileSize, &files.journalStamp);
    // A fold renames the new file into place before it touches the journal: while the file read is still in
    // place, the journal read is the one that continues it, or one left over that is passed over.
    if (StampOf(path) != files.stamp) {
        return std::nullopt;
    }
    if (journal) {
        files.journal = ScanJournal(*journal, files.digest);
    }
    if (!files.journal.bound) {
        files.journal.digest = files.digest;
    }
    files.record.emplace(std::move(record));
    for (const JournalEntry& entry : files.journal.entries) {
        files.record->Apply(entry);
    }
    return files;
}

} // namespace

TokenFiles ReadTokenFiles(const std::string& directory, const std::string& id, bool locked) {
    const std::string path = JoinPath(directory, TokenFileName(id));
    const std::string journalPath = JoinPath(directory, JournalFileName(id));
    std::optional<TokenFiles> files = ReadTokenFilesOnce(path, journalPath, id);
    if (!files && !locked) {
        DirectoryLock lock(directory); // nobody may write meanwhile
        files = ReadTokenFilesOnce(path, journalPath, id);
    }
    if (!files) {
        throw StorageError("the token file " + path + " changed while it was locked");
    }
    return std::move(*files);
}

void Token::Unseal() {
    if (login_ != LoginKind::User || !record_) {
        unsealed_.clear();
        return;
    }
    std::map<std::uint64_t, Unsealed> previous = std::move(unsealed_);
    unsealed_.clear();
    for (const StoredObject& object : record_->record().objects) {
        if (!object.isPrivate) {
            continue;
        }
        auto old = previous.find(object.uid);
        if (old != previous.end() && old->second.sealed == object.sealed) {
            unsealed_.emplace(object.uid, std::move(old->second));
            continue;
        }
        UnsealObject(object);
    }
}

void Token::UnsealObject(const StoredObject& object) {
    unsealed_.erase(object.uid);
    std::optional<Bytes> plain =
        Open(tokenKey_, object.sealed, ObjectSealContext(record_->record().serial, object.uid));
    if (!plain) {
        return; // a blob that does not open stays hidden rather than failing every listing
    }
    try {
        unsealed_.emplace(object.uid, Unsealed{object.sealed, DecodeAttributes(*plain)});
    } catch (const FormatError&) {
    }
}

CK_RV Token::Mutate(std::uint64_t generation, const std::function<Change(RecordEdit&)>& change) {
    try {
        DirectoryLock lock(directory_);
        if (Stale()) {
            Load(true);
        }
        if (!record_) {
            return stamp_.exists ? CKR_DEVICE_ERROR : CKR_DEVICE_REMOVED;
        }
        if (generation != 0 && record_->record().generation != generation) {
            return CKR_SESSION_CLOSED;
        }
        RecordEdit edit(*record_);
        const Change result = change(edit);
        if (!result.write) {
            return result.rv;
        }
        const JournalEntry made = edit.Entry();
        if (made.empty()) {
            return result.rv;
        }
        // What would not read back must never be stored: the token would be lost. What is stored is the
        // change as a reader decodes it.
        Bytes encoded;
        JournalEntry entry;
        try {
            encoded = EncodeJournalEntry(made);
            entry = DecodeJournalEntry(encoded.data(), encoded.size());
            record_->Check(entry);
        } catch (const TooLargeError&) {
            return CKR_DEVICE_MEMORY;
        } catch (const FormatError&) {
            return CKR_GENERAL_ERROR;
        }
        const std::uint64_t before = record_->record().generation;
        Store(entry, encoded);
        if (record_->record().generation != before) {
            Logout();
            sessionObjects_.clear();
        } else if (login_ == LoginKind::User) {
            for (const Edit& done : entry) {
                if (done.kind == Edit::Kind::Clear) {
                    unsealed_.clear();
                    continue;
                }
                const std::uint64_t uid = done.kind == Edit::Kind::Put ? done.object.uid : done.uid;
                unsealed_.erase(uid);
                const StoredObject* object = done.kind == Edit::Kind::Put ? record_->Find(uid) : nullptr;
                if (object != nullptr && object->isPrivate) {
                    UnsealObject(*object);
                }
            }
        }
        return result.rv;
    } catch (const StorageError&) {
        return CKR_DEVICE_ERROR;
    } catch (const FormatError&) {
        return CKR_DEVICE_ERROR;
    } catch (const CryptoError&) {
        return CKR_DEVICE_ERROR;
    }
}

void Token::Store(const JournalEntry& entry, const Bytes& encoded) {
    const std::size_t start = journalBound_ ? journalEnd_ : kJournalHeaderSize;
    const std::size_t recordSize = 4 + encoded.size() + 32;
    const std::size_t fileSize = static_cast<std::size_t>(stamp_.size);
    const bool first = !wrote_;
    wrote_ = true;
    // The first write of a process folds what others left in the journal, and so does a write that would make
    // the journal larger than the file: folding then costs no more than the appends before it together.
    if (fileVersion_ < kTokenFileVersion || (first && journalRecords_ != 0) ||
        start + recordSize > std::max(fileSize, kJournalFloor)) {
        Fold(entry);
        return;
    }
    Bytes digest;
    const Bytes record = JournalRecord(encoded, journalDigest_, digest);
    if (journalBound_) {
        WriteFileAt(journalPath_, journalStamp_, static_cast<off_t>(journalEnd_), record);
        journalEnd_ += record.size();
    } else {
        // No journal, or one that continues another file: a new one, written aside and renamed into place, so
        // that nobody sees it half made.
        Bytes journal = JournalHeader(fileDigest_);
        journal.insert(journal.end(), record.begin(), record.end());
        WriteFileAtomically(directory_, JournalFileName(id_), journal);
        journalBound_ = true;
        journalEnd_ = journal.size();
    }
    journalStamp_ = StampOf(journalPath_);
    journalDigest_ = digest;
    ++journalRecords_;
    record_->Apply(entry);
}

void Token::Fold(const JournalEntry& entry) {
    record_->Apply(entry);
    Bytes file;
    try {
        file = EncodeTokenFile(record_->record());
        WriteFileAtomically(directory_, TokenFileName(id_), file);
    } catch (...) {
        Load(true); // the record in memory is ahead of the files
        throw;
    }
    stamp_ = StampOf(path_);
    fileVersion_ = kTokenFileVersion;
    fileDigest_ = TokenFileDigestOf(file);
    journalBound_ = false;
    journalRecords_ = 0;
    journalEnd_ = 0;
    journalDigest_ = fileDigest_;
    // The change is stored. The old journal continues a file that is gone, so a reader passes over it even
    // while it is still there, and the next write replaces it.
    try {
        RemoveFile(directory_, JournalFileName(id_));
    } catch (const StorageError&) {
    }
    journalStamp_ = StampOf(journalPath_);
}

void Token::SetLogin(LoginKind who, Bytes tokenKey) {
    login_ = who;
    tokenKey_ = std::move(tokenKey);
    Unseal();
}

void Token::Logout() {
    login_ = LoginKind::None;
    SecureWipe(tokenKey_.data(), tokenKey_.size());
    tokenKey_.clear();
    tokenKey_.shrink_to_fit();
    unsealed_.clear();
}

std::vector<ObjectView> Token::Objects() const {
    std::vector<ObjectView> views;
    if (record_) {
        views.reserve(record_->record().objects.size() + sessionObjects_.size());
        for (const StoredObject& object : record_->record().objects) {
            ObjectView view{object.uid, true, object.isPrivate, 0, &object.attributes};
            if (object.isPrivate) {
                auto it = unsealed_.find(object.uid);
                view.attributes = it == unsealed_.end() ? nullptr : &it->second.attributes;
            }
            views.push_back(view);
        }
    }
    for (const auto& [uid, object] : sessionObjects_) {
        views.push_back(ObjectView{uid, false, object.isPrivate, object.owner, &object.attributes});
    }
    return views;
}

std::optional<ObjectView> Token::Find(std::uint64_t uid) const {
    if (auto it = sessionObjects_.find(uid); it != sessionObjects_.end()) {
        return ObjectView{uid, false, it->second.isPrivate, it->second.owner, &it->second.attributes};
    }
    const StoredObject* object = FindStored(uid);
    if (object == nullptr) {
        return std::nullopt;
    }
    ObjectView view{object->uid, true, object->isPrivate, 0, &object->attributes};
    if (object->isPrivate) {
        auto it = unsealed_.find(object->uid);
        view.attributes = it == unsealed_.end() ? nullptr : &it->second.attributes;
    }
    return view;
}

const StoredObject* Token::FindStored(std::uint64_t uid) const {
    return record_ ? record_->Find(uid) : nullptr;
}

std::uint64_t Token::AddSessionObject(CK_SESSION_HANDLE owner, Attributes attributes) {
    const std::uint64_t uid = nextSessionUid_++;
    const bool isPrivate = GetBool(attributes, CKA_PRIVATE, false);
    sessionObjects_.emplace(uid, SessionObject{owner, isPrivate, std::move(attributes)});
    return uid;
}

bool Token::ReplaceSessionObject(std::uint64_t uid, Attributes attributes) {
    auto it = sessionObjects_.find(uid);
    if (it == sessionObjects_.end()) {
        return false;
    }
    it->second.attributes = std::move(attributes);
    return true;
}

void Token::RemoveSessionObject(std::uint64_t uid) {
    sessionObjects_.erase(uid);
}

std::vector<std::uint64_t> Token::RemoveSessionObjectsOf(CK_SESSION_HANDLE owner) {
    std::vector<std::uint64_t> removed;
    for (auto it = sessionObjects_.begin(); it != sessionObjects_.end();) {
        if (it->second.owner == owner) {
            removed.push_back(it->first);
            it = sessionObjects_.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

std::uint64_t Token::UsedMemory(bool privateMemory) const {
    return record_ ? record_->Used(privateMemory) : 0;
}

StoredObject MakeStoredObject(const TokenHead& record, std::uint64_t uid, const Attributes& attributes,
                              const Bytes& tokenKey) {
    StoredObject object;
    object.uid = uid;
    object.isPrivate = GetBool(attributes, CKA_PRIVATE, false);
    if (object.isPrivate) {
        object.sealed = Seal(tokenKey, EncodeAttributes(attributes), ObjectSealContext(record.serial, uid));
    } else {
        object.attributes = attributes;
    }
    return object;
}

} // namespace softtoken
