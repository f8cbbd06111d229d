// C_Initialize, C_Finalize, C_GetInfo, the slot and token queries, the mechanisms, C_WaitForSlotEvent and
// C_InitToken.
#include "softtoken/crypto.h"
#include "softtoken/module.h"
#include "softtoken/pin.h"
#include "softtoken/token_directory.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unistd.h>

namespace softtoken {
namespace {

// Has to agree with the version MakeFunctionList puts into the function table.
constexpr CK_VERSION kCryptokiVersion = {2, 40};
constexpr CK_VERSION kLibraryVersion = {2, 0};
constexpr CK_VERSION kHardwareVersion = {1, 0};
constexpr CK_VERSION kFirmwareVersion = {2, 0};
constexpr const char* kManufacturer = "Ixa";

// How often a blocking C_WaitForSlotEvent looks at the reader table.
constexpr auto kEventPollInterval = std::chrono::milliseconds(100);

// The rows of one table that serves GetMechanismList, GetMechanismInfo and FindMechanism, so what
// is listed and what is looked up cannot drift apart.
struct MechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;
};

// The mechanisms of the token; key sizes in bits. Keys of any size in the range sign and verify; the token
// makes keys of 2048, 3072 and 4096 bits.
constexpr MechanismEntry kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, {2048, 4096, CKF_GENERATE_KEY_PAIR}},
    {CKM_RSA_PKCS, {1024, 8192, CKF_SIGN | CKF_VERIFY}},
    {CKM_SHA256_RSA_PKCS, {1024, 8192, CKF_SIGN | CKF_VERIFY}},
};

// Fills a fixed-width field as the standard wants it: padded with blanks and without a terminating
// zero. "Ixa" in a 32-byte field becomes three letters and 29 blanks; a text longer than the field
// is cut at its size in bytes.
void Pad(unsigned char* field, std::size_t size, std::string_view text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

} // namespace

// The arguments are judged before the state, so bad arguments give their own error even when the
// module is already initialised. A null args is allowed and skips these checks.
CK_RV Initialize(ModuleState& m, CK_VOID_PTR args) {
    if (args != nullptr) {
        const auto* a = static_cast<const CK_C_INITIALIZE_ARGS*>(args);
        if (a->pReserved != nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        // Counts how many of the four mutex callbacks were given. The standard allows none or all,
        // so a count of 1, 2 or 3 is refused.
        const int given = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) +
                          (a->LockMutex != nullptr) + (a->UnlockMutex != nullptr);
        if (given != 0 && given != 4) {
            return CKR_ARGUMENTS_BAD;
        }
        // We lock with the operating system's primitives; the caller's own cannot stand in for them.
        if (given == 4 && (a->flags & CKF_OS_LOCKING_OK) == 0) {
            return CKR_CANT_LOCK;
        }
    }
    if (IsInitialized(m)) {
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    // The flag can still be set here only when IsInitialized said no in spite of it, which is the
    // case after a fork.
    if (m.initialized) {
        // A child of a process that had initialised the module: what the parent held is not ours.
        m.sessions.Clear();
        // The waiting threads were the parent's and do not exist in the child. Their count, reset
        // next, would otherwise never reach zero and Finalize would wait for ever.
        m.slots.Close();
        m.waiters = 0;
        m.initialized = false;
    }
    WatchForks();
    // Opening comes before the flag is set, so if it throws the module still counts as
    // uninitialised and the call can be repeated.
    m.slots.Open(DefaultTokenDirectory(), SlotCountSetting());
    m.forks = ForksSeen();
    m.initialized = true;
    return CKR_OK;
}

// Refuses a non-null reserved before anything is touched, so the module stays usable after that
// error.
CK_RV Finalize(ModuleState& m, std::unique_lock<std::mutex>& lock, CK_VOID_PTR reserved) {
    if (reserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // The order matters: the flag is cleared first so that woken threads see the end, then they
    // are notified, then the wait releases the mutex so they can leave. Sessions and slots are
    // torn down only when the count of waiters is zero.
    m.initialized = false;
    m.changed.notify_all();
    m.changed.wait(lock, [&] { return m.waiters == 0; });
    m.sessions.Clear();
    m.slots.Close(); // the tokens go, and with them every key held in memory
    return CKR_OK;
}

CK_RV GetInfo(ModuleState&, CK_INFO_PTR info) {
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Zeroes the whole structure first, so no stale bytes of the caller's memory remain in parts
    // that are not assigned below.
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = kCryptokiVersion;
    Pad(info->manufacturerID, sizeof info->manufacturerID, kManufacturer);
    info->flags = 0;
    Pad(info->libraryDescription, sizeof info->libraryDescription, "Ixa Software Token");
    info->libraryVersion = kLibraryVersion;
    return CKR_OK;
}

CK_RV GetSlotList(ModuleState& m, CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (count == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Brings the reader table up to date before counting. The number may still change between a
    // caller's size query and its second call, which then gets CKR_BUFFER_TOO_SMALL and the new
    // number.
    SyncReaders(m);
    std::vector<CK_SLOT_ID> ids;
    for (Slot& slot : m.slots.slots()) {
        // CK_FALSE lists each slot; any other value keeps only slots that have a token object
        // whose token exists.
        if (tokenPresent == CK_FALSE || (slot.token && slot.token->exists())) {
            ids.push_back(slot.id);
        }
    }
    if (list == nullptr) {
        *count = ids.size();
        return CKR_OK;
    }
    // With three ids and room for two, count is set to 3 and nothing is written to list.
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

CK_RV GetSlotInfo(ModuleState& m, CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    Slot* slot = m.slots.Find(id);
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // The slot pointer found above is used again after this call, so SyncReaders may change what a
    // slot holds but must not move the slots themselves.
    SyncReaders(m);
    std::memset(info, 0, sizeof *info);
    Pad(info->slotDescription, sizeof info->slotDescription, "Ixa Virtual Reader " + std::to_string(id));
    Pad(info->manufacturerID, sizeof info->manufacturerID, kManufacturer);
    info->flags = CKF_REMOVABLE_DEVICE;
    if (slot->token && slot->token->exists()) {
        info->flags |= CKF_TOKEN_PRESENT;
    }
    info->hardwareVersion = kHardwareVersion;
    info->firmwareVersion = kFirmwareVersion;
    return CKR_OK;
}

CK_RV GetTokenInfo(ModuleState& m, CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    Slot* slot = nullptr;
    Token* token = nullptr;
    // UsableToken fills in slot and token; they are dereferenced only after CKR_OK.
    if (CK_RV rv = UsableToken(m, id, slot, token); rv != CKR_OK) {
        return rv;
    }
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const TokenRecord& r = token->record();
    const std::size_t index = m.slots.IndexOf(*slot);
    std::memset(info, 0, sizeof *info);
    Pad(info->label, sizeof info->label, r.label);
    Pad(info->manufacturerID, sizeof info->manufacturerID, kManufacturer);
    Pad(info->model, sizeof info->model, "Software Token");
    Pad(info->serialNumber, sizeof info->serialNumber, r.serial);

    CK_FLAGS flags = CKF_RNG | CKF_LOGIN_REQUIRED;
    if (r.initialized) {
        flags |= CKF_TOKEN_INITIALIZED;
    }
    if (r.user.set) {
        flags |= CKF_USER_PIN_INITIALIZED;
        // The flags say what the counter says: tries used, one left, none left.
        if (r.user.triesLeft == 0) {
            flags |= CKF_USER_PIN_LOCKED;
        } else {
            // With a limit of 5, five tries left set no flag here, four to two set COUNT_LOW, one
            // sets COUNT_LOW and FINAL_TRY, and zero sets LOCKED alone.
            if (r.user.triesLeft < r.user.maxTries) {
                flags |= CKF_USER_PIN_COUNT_LOW;
            }
            if (r.user.triesLeft == 1) {
                flags |= CKF_USER_PIN_FINAL_TRY;
            }
        }
    }
    // The same ladder for the security officer; the standard has no flag for this PIN being
    // initialised, so only its counter shows.
    if (r.so.set) {
        if (r.so.triesLeft == 0) {
            flags |= CKF_SO_PIN_LOCKED;
        } else {
            if (r.so.triesLeft < r.so.maxTries) {
                flags |= CKF_SO_PIN_COUNT_LOW;
            }
            if (r.so.triesLeft == 1) {
                flags |= CKF_SO_PIN_FINAL_TRY;
            }
        }
    }
    info->flags = flags;
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    // false counts all sessions on the slot, true only the read/write ones.
    info->ulSessionCount = m.sessions.Count(index, false);
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulRwSessionCount = m.sessions.Count(index, true);
    info->ulMaxPinLen = r.maxPinLen;
    info->ulMinPinLen = r.minPinLen;
    const std::uint64_t usedPublic = token->UsedMemory(false);
    const std::uint64_t usedPrivate = token->UsedMemory(true);
    info->ulTotalPublicMemory = r.publicMemory;
    // The values are unsigned, so the comparison is needed: with 1000 bytes in total and 1200 in
    // use the answer is 0, where a bare subtraction would wrap to a huge number.
    info->ulFreePublicMemory = r.publicMemory > usedPublic ? r.publicMemory - usedPublic : 0;
    info->ulTotalPrivateMemory = r.privateMemory;
    info->ulFreePrivateMemory = r.privateMemory > usedPrivate ? r.privateMemory - usedPrivate : 0;
    info->hardwareVersion = kHardwareVersion;
    info->firmwareVersion = kFirmwareVersion;
    Pad(info->utcTime, sizeof info->utcTime, ""); // no clock on this token
    return CKR_OK;
}

CK_RV WaitForSlotEvent(ModuleState& m, std::unique_lock<std::mutex>& lock, CK_FLAGS flags,
                       CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    if (slot == nullptr || reserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // From here on Finalize waits for this thread, so every way out has to lower the count again
    // and notify: the breaks do it after the loop, an exception in the handler.
    ++m.waiters;
    CK_RV rv = CKR_NO_EVENT;
    for (;;) {
        // Checked on each round, because the mutex was free during the wait and the module may
        // have been finalised.
        if (!IsInitialized(m)) {
            rv = CKR_CRYPTOKI_NOT_INITIALIZED; // C_Finalize ended the wait
            break;
        }
        try {
            SyncReaders(m);
        } catch (...) {
            --m.waiters;
            m.changed.notify_all();
            throw;
        }
        // An event is looked for before the flag is tested, so a non-blocking call also reports
        // one that is pending; without one it leaves with CKR_NO_EVENT.
        if (std::optional<CK_SLOT_ID> id = m.slots.TakeEvent()) {
            *slot = *id;
            rv = CKR_OK;
            break;
        }
        if (flags & CKF_DONT_BLOCK) {
            break;
        }
        // Releases the mutex while it sleeps. The time limit makes the loop poll the readers again
        // even if nobody notifies, while Finalize's notification ends the sleep early.
        m.changed.wait_for(lock, kEventPollInterval);
    }
    --m.waiters;
    // Wakes Finalize, whose condition on the count is tested only when it is notified.
    m.changed.notify_all();
    return rv;
}

CK_RV GetMechanismList(ModuleState& m, CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    Slot* slot = m.slots.Find(id);
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if (count == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // The checks go from slot to arguments to token, so a null count is reported even when the
    // slot is empty.
    SyncReaders(m);
    if (!slot->token || !slot->token->exists()) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    const CK_ULONG n = std::size(kMechanisms);
    if (list == nullptr) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < n; ++i) {
        list[i] = kMechanisms[i].type;
    }
    *count = n;
    return CKR_OK;
}

CK_RV GetMechanismInfo(ModuleState& m, CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    Slot* slot = m.slots.Find(id);
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    SyncReaders(m);
    if (!slot->token || !slot->token->exists()) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    for (const MechanismEntry& entry : kMechanisms) {
        if (entry.type == type) {
            *info = entry.info;
            return CKR_OK;
        }
    }
    return CKR_MECHANISM_INVALID;
}

// Looks a mechanism up without a slot or token. When the type is unknown, info is left as it was.
bool FindMechanism(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO& info) {
    for (const MechanismEntry& entry : kMechanisms) {
        if (entry.type == type) {
            info = entry.info;
            return true;
        }
    }
    return false;
}

CK_RV InitToken(ModuleState& m, CK_SLOT_ID id, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label) {
    Slot* slot = nullptr;
    Token* token = nullptr;
    if (CK_RV rv = UsableToken(m, id, slot, token); rv != CKR_OK) {
        return rv;
    }
    // A null PIN passes only with length zero, which makes it an empty PIN.
    if ((pin == nullptr && pinLen != 0) || label == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // A single open session on the slot, read-only or not, blocks the call, since its objects and
    // login would vanish underneath it.
    if (m.sessions.Count(m.slots.IndexOf(*slot), false) != 0) {
        return CKR_SESSION_EXISTS;
    }
    if (pinLen > token->record().maxPinLen) {
        return CKR_PIN_LEN_RANGE; // before a byte of it is read
    }
    const SecureBytes soPin(std::string_view(reinterpret_cast<const char*>(pin), pinLen));
    std::string newLabel(reinterpret_cast<const char*>(label), 32);
    // Drops the blank padding: "Test" and 28 blanks has its last other character at index 3, so
    // everything from 4 on is erased. For a label of blanks only, npos + 1 wraps to 0 and the
    // label becomes empty.
    newLabel.erase(newLabel.find_last_not_of(' ') + 1);

    return token->Mutate(0, [&](RecordEdit& r) -> Change {
        // On an initialised token the PIN has to match the present SO PIN, which therefore
        // survives the call. On a fresh token it becomes the SO PIN, and only then are the length
        // limits of the record applied to it in full.
        if (r.initialized) {
            Bytes oldKey;
            switch (CheckPin(r.so, soPin.view(), TokenKeyWrapContext(r.serial, true), oldKey)) {
            case PinCheck::Correct:
                break;
            case PinCheck::Incorrect:
                // The only refusal that passes true along with its code; the other cases return
                // the bare code.
                return {CKR_PIN_INCORRECT, true};
            case PinCheck::Locked:
                return CKR_PIN_LOCKED;
            case PinCheck::NotSet:
                return CKR_PIN_INCORRECT;
            }
        } else if (soPin.size() < r.minPinLen || soPin.size() > r.maxPinLen) {
            return CKR_PIN_LEN_RANGE;
        }
        // A new token key: whatever was sealed under the old one is gone with the objects.
        const Bytes tokenKey = RandomBytes(kKeySize);
        // Both limits are saved before the records are replaced, so a token keeps its configured
        // number of tries when it is initialised again.
        const std::uint8_t soLimit = r.so.maxTries;
        const std::uint8_t userLimit = r.user.maxTries;
        // The wrap context has to be the one given to CheckPin above, the serial with true, or the
        // new token key could not be unwrapped with the SO PIN later.
        r.so = MakePinRecord(soPin.view(), tokenKey, soLimit, TokenKeyWrapContext(r.serial, true));
        r.user = PinRecord{};
        r.user.maxTries = userLimit;
        r.ClearObjects();
        r.label = newLabel;
        r.initialized = true;
        ++r.generation;
        return CKR_OK;
    });
}

} // namespace softtoken
