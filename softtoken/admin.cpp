#include "softtoken/admin.h"

#include "base/utf.h"
#include "softtoken/crypto.h"
#include "softtoken/pin.h"
#include "softtoken/slots.h"
#include "softtoken/storage.h"
#include "softtoken/token.h"
#include "softtoken/token_file.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <stdexcept>
#include <unistd.h>

namespace softtoken {
namespace {

constexpr std::size_t kLabelSize = 32;

[[noreturn]] void Refuse(const std::string& message) {
    throw std::runtime_error(message);
}

std::string GenerateSerial() {
    const Bytes random = RandomBytes(8);
    static const char* digits = "0123456789ABCDEF";
    std::string serial;
    for (std::uint8_t b : random) {
        serial += digits[b >> 4];
        serial += digits[b & 15];
    }
    return serial;
}

void CheckPin(const std::string& pin, const NewTokenSettings& tokenSettings, const char* which) {
    if (pin.size() < tokenSettings.minPinLen || pin.size() > tokenSettings.maxPinLen) {
        Refuse(std::string("The ") + which + " must have " + std::to_string(tokenSettings.minPinLen) +
               " to " + std::to_string(tokenSettings.maxPinLen) + " characters; it has " +
               std::to_string(pin.size()) + ".");
    }
}

void CheckTries(unsigned tries, const char* which) {
    if (tries < 1 || tries > 255) {
        Refuse(std::string("The retry limit of the ") + which + " must be from 1 to 255.");
    }
}

ReaderTable ReadReaders(const std::string& directory) {
    try {
        return ReadReaderTable(directory);
    } catch (const FormatError& e) {
        Refuse(std::string(e.what()) + ". It is left as it is; repair or delete it.");
    }
}

std::string TokenPath(const std::string& directory, const std::string& id) {
    if (!IsValidTokenId(id)) {
        Refuse("\"" + id + "\" is not a token id: ids have 1 to 16 letters, digits, '-' or '_'.");
    }
    return JoinPath(directory, TokenFileName(id));
}

void RequireTokenFile(const std::string& directory, const std::string& id) {
    if (!StampOf(TokenPath(directory, id)).exists) {
        Refuse("There is no token \"" + id + "\" in " + directory + ".");
    }
}

int FreeSlot(const ReaderTable& readers, int requested) {
    const int count = SlotCountSetting();
    if (requested >= 0) {
        if (requested >= count) {
            Refuse("There is no reader slot " + std::to_string(requested) +
                   "; the readers are numbered 0 to " + std::to_string(count - 1) +
                   " (IXA_SOFTTOKEN_SLOTS sets how many there are).");
        }
        if (auto it = readers.find(requested); it != readers.end()) {
            Refuse("Reader slot " + std::to_string(requested) + " already holds the token " + it->second.id +
                   "; unplug it first.");
        }
        return requested;
    }
    for (int slot = 0; slot < count; ++slot) {
        if (readers.count(slot) == 0) {
            return slot;
        }
    }
    Refuse(
        "Every reader slot holds a token; unplug one first or choose more slots with IXA_SOFTTOKEN_SLOTS.");
}

const int* SlotOf(const ReaderTable& readers, const std::string& id) {
    for (const auto& [slot, plugged] : readers) {
        if (plugged.id == id) {
            return &slot;
        }
    }
    return nullptr;
}

} // namespace

std::string CreateToken(const std::string& directory, const NewTokenSettings& tokenSettings) {
    if (tokenSettings.label.size() > kLabelSize || !IsValidUtf8(tokenSettings.label)) {
        Refuse("The label must be UTF-8 text of at most 32 bytes.");
    }
    if (tokenSettings.minPinLen < 1 || tokenSettings.maxPinLen > kMaxPinLength ||
        tokenSettings.minPinLen > tokenSettings.maxPinLen) {
        Refuse("The PIN length limits must satisfy 1 <= minimum <= maximum <= 255.");
    }
    CheckTries(tokenSettings.soMaxTries, "SO PIN");
    CheckTries(tokenSettings.userMaxTries, "user PIN");
    if (tokenSettings.soPin.empty() && !tokenSettings.userPin.empty()) {
        Refuse("A token without an SO PIN is not initialised and cannot have a user PIN.");
    }
    if (!tokenSettings.soPin.empty()) {
        CheckPin(tokenSettings.soPin, tokenSettings, "SO PIN");
    }
    if (!tokenSettings.userPin.empty()) {
        CheckPin(tokenSettings.userPin, tokenSettings, "user PIN");
    }
    if (!tokenSettings.serial.empty() && !IsValidTokenId(tokenSettings.serial)) {
        Refuse("\"" + tokenSettings.serial +
               "\" cannot be a serial number: use 1 to 16 letters, digits, '-' or '_'.");
    }

    TokenRecord record;
    record.serial = tokenSettings.serial.empty() ? GenerateSerial() : tokenSettings.serial;
    record.label = tokenSettings.label;
    record.initialized = !tokenSettings.soPin.empty();
    record.minPinLen = tokenSettings.minPinLen;
    record.maxPinLen = tokenSettings.maxPinLen;
    record.publicMemory = tokenSettings.publicMemory;
    record.privateMemory = tokenSettings.privateMemory;
    record.so.maxTries = static_cast<std::uint8_t>(tokenSettings.soMaxTries);
    record.user.maxTries = static_cast<std::uint8_t>(tokenSettings.userMaxTries);
    const Bytes tokenKey = RandomBytes(kKeySize);
    if (!tokenSettings.soPin.empty()) {
        record.so = MakePinRecord(tokenSettings.soPin, tokenKey, record.so.maxTries,
                                  TokenKeyWrapContext(record.serial, true));
    }
    if (!tokenSettings.userPin.empty()) {
        record.user = MakePinRecord(tokenSettings.userPin, tokenKey, record.user.maxTries,
                                    TokenKeyWrapContext(record.serial, false));
    }

    EnsureDirectory(directory);
    DirectoryLock lock(directory);
    const std::string path = TokenPath(directory, record.serial);
    if (StampOf(path).exists) {
        Refuse("A token with the serial number " + record.serial + " exists already in " + directory + ".");
    }
    ReaderTable readers = ReadReaders(directory);
    const int slot = tokenSettings.plug ? FreeSlot(readers, tokenSettings.slot) : -1;
    // A journal left by a token of this serial number that was removed by hand continues another file and
    // would be passed over; it goes, so that nothing of that token stays.
    RemoveFile(directory, JournalFileName(record.serial));
    WriteFileAtomically(directory, TokenFileName(record.serial), EncodeTokenFile(record));
    if (tokenSettings.plug) {
        readers[slot] = PluggedToken{record.serial, NewPlugNumber()};
        WriteReaderTable(directory, readers);
    }
    return record.serial;
}

std::vector<TokenSummary> ListTokens(const std::string& directory) {
    std::vector<TokenSummary> tokens;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return tokens; // no directory yet: no tokens
    }
    std::vector<std::string> ids;
    const std::string suffix = kTokenFileSuffix;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            const std::string id = name.substr(0, name.size() - suffix.size());
            if (IsValidTokenId(id)) {
                ids.push_back(id);
            }
        }
    }
    ::closedir(dir);
    std::sort(ids.begin(), ids.end());

    ReaderTable readers;
    std::string readersProblem;
    try {
        readers = ReadReaderTable(directory);
    } catch (const FormatError& e) {
        readersProblem = e.what();
    }
    for (const std::string& id : ids) {
        TokenSummary summary;
        summary.id = id;
        if (const int* slot = SlotOf(readers, id)) {
            summary.plugged = true;
            summary.slot = *slot;
        }
        try {
            const std::string path = JoinPath(directory, TokenFileName(id));
            if (!StampOf(path).exists) {
                continue; // removed while we looked
            }
            const TokenFiles files = ReadTokenFiles(directory, id, false);
            const TokenRecord& record = files.record->record();
            summary.label = record.label;
            summary.serial = record.serial;
            summary.soTriesLeft = record.so.set ? record.so.triesLeft : 0;
            summary.userTriesLeft = record.user.set ? record.user.triesLeft : 0;
            summary.soMaxTries = record.so.maxTries;
            summary.userMaxTries = record.user.maxTries;
            summary.initialized = record.initialized;
            summary.userPinSet = record.user.set;
        } catch (const std::exception& e) {
            summary.problem = e.what();
        }
        if (summary.problem.empty() && !readersProblem.empty()) {
            summary.problem = readersProblem;
        }
        tokens.push_back(std::move(summary));
    }
    return tokens;
}

void PlugToken(const std::string& directory, const std::string& id, int slot) {
    RequireTokenFile(directory, id);
    DirectoryLock lock(directory);
    RequireTokenFile(directory, id);
    ReaderTable readers = ReadReaders(directory);
    if (const int* current = SlotOf(readers, id)) {
        Refuse("The token " + id + " is plugged into reader slot " + std::to_string(*current) + " already.");
    }
    const int chosen = FreeSlot(readers, slot);
    readers[chosen] = PluggedToken{id, NewPlugNumber()};
    WriteReaderTable(directory, readers);
}

void UnplugToken(const std::string& directory, const std::string& id) {
    TokenPath(directory, id);
    if (!StampOf(directory).exists) {
        Refuse("There is no token \"" + id + "\" in " + directory + ".");
    }
    DirectoryLock lock(directory);
    ReaderTable readers = ReadReaders(directory);
    const int* slot = SlotOf(readers, id);
    if (slot == nullptr) {
        RequireTokenFile(directory, id);
        Refuse("The token " + id + " is not plugged in.");
    }
    readers.erase(*slot);
    WriteReaderTable(directory, readers);
}

void RemoveToken(const std::string& directory, const std::string& id) {
    RequireTokenFile(directory, id);
    DirectoryLock lock(directory);
    RequireTokenFile(directory, id);
    ReaderTable readers = ReadReaders(directory);
    if (const int* slot = SlotOf(readers, id)) {
        readers.erase(*slot);
        WriteReaderTable(directory, readers);
    }
    const std::string path = JoinPath(directory, TokenFileName(id));
    if (::unlink(path.c_str()) != 0) {
        Refuse("Cannot remove " + path + ".");
    }
    try {
        RemoveFile(directory, JournalFileName(id));
    } catch (const StorageError&) {
        Refuse("Cannot remove the journal of " + path + ".");
    }
}

} // namespace softtoken
