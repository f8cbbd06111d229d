#include "tests/faults/fault_matrix.h"

#include "token/middleware_abi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace faultmatrix {

std::string RvText(CK_RV rv) {
    switch (rv) {
    case CKR_DEVICE_REMOVED:
        return "CKR_DEVICE_REMOVED";
    case CKR_GENERAL_ERROR:
        return "CKR_GENERAL_ERROR";
    case CKR_SESSION_HANDLE_INVALID:
        return "CKR_SESSION_HANDLE_INVALID";
    case CKR_HOST_MEMORY:
        return "CKR_HOST_MEMORY";
    case CKR_TOKEN_NOT_PRESENT:
        return "CKR_TOKEN_NOT_PRESENT";
    default:
        char text[32];
        std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
        return text;
    }
}

std::string Fault::Describe() const {
    return entry + " #" + std::to_string(nth) + (repeat ? " and on" : "") + " answering " + RvText(rv);
}

std::vector<Fault> FaultsOf(const std::vector<std::string>& log, CK_RV rv) {
    std::map<std::string, unsigned long> seen;
    std::vector<Fault> faults;
    for (const std::string& entry : log) {
        faults.push_back({entry, ++seen[entry], rv});
    }
    return faults;
}

std::string Snapshot::Describe() const {
    if (!problem.empty()) {
        return "(" + problem + ")";
    }
    std::ostringstream text;
    text << "label \"" << label << "\", flags 0x" << std::hex << flags << std::dec << ", user PIN #"
         << userPin << ", SO PIN #" << soPin << ", objects {";
    for (const Object& object : objects) {
        text << " [class " << object.cls << " \"" << object.label << "\" id " << object.id << " in \""
             << object.container << "\"" << (object.value.empty() ? "" : " value " + object.value) << "]";
    }
    text << " }";
    return text.str();
}

namespace {

std::string Hex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The attribute's bytes; nullopt when the object has none or it cannot be read.
std::optional<std::vector<unsigned char>> Attribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                                    CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    if (f->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
        attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        return std::nullopt;
    }
    std::vector<unsigned char> value(attribute.ulValueLen);
    attribute.pValue = value.data();
    if (f->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK) {
        return std::nullopt;
    }
    value.resize(attribute.ulValueLen);
    return value;
}

std::string Text(const std::optional<std::vector<unsigned char>>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(none)");
}

int FirstThatLogsIn(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_USER_TYPE user,
                    const std::vector<std::string>& pins) {
    for (std::size_t i = 0; i < pins.size(); ++i) {
        std::string pin = pins[i];
        const CK_RV rv = f->C_Login(session, user, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                                    static_cast<CK_ULONG>(pin.size()));
        if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

Snapshot ReadToken(CK_FUNCTION_LIST* f, const Pins& pins) {
    Snapshot snapshot;
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) {
        snapshot.problem = "no token in any slot";
        return snapshot;
    }
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slots[0], &info) != CKR_OK) {
        snapshot.problem = "C_GetTokenInfo failed";
        return snapshot;
    }
    snapshot.label.assign(reinterpret_cast<const char*>(info.label), sizeof info.label);
    snapshot.label.erase(snapshot.label.find_last_not_of(' ') + 1);
    snapshot.flags = info.flags;

    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
        CKR_OK) {
        snapshot.problem = "C_OpenSession failed";
        return snapshot;
    }
    if (!pins.so.empty()) {
        snapshot.soPin = FirstThatLogsIn(f, session, CKU_SO, pins.so);
        f->C_Logout(session);
    }
    snapshot.userPin = FirstThatLogsIn(f, session, CKU_USER, pins.user);

    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE onToken{CKA_TOKEN, &yes, sizeof yes};
    std::vector<CK_OBJECT_HANDLE> handles;
    if (f->C_FindObjectsInit(session, &onToken, 1) == CKR_OK) {
        CK_OBJECT_HANDLE handle = 0;
        CK_ULONG found = 0;
        while (f->C_FindObjects(session, &handle, 1, &found) == CKR_OK && found == 1) {
            handles.push_back(handle);
        }
        f->C_FindObjectsFinal(session);
    } else {
        snapshot.problem = "C_FindObjectsInit failed";
    }
    for (const CK_OBJECT_HANDLE handle : handles) {
        Snapshot::Object object;
        const auto cls = Attribute(f, session, handle, CKA_CLASS);
        if (cls && cls->size() == sizeof(CK_OBJECT_CLASS)) {
            std::copy(cls->begin(), cls->end(), reinterpret_cast<unsigned char*>(&object.cls));
        }
        object.label = Text(Attribute(f, session, handle, CKA_LABEL));
        const auto id = Attribute(f, session, handle, CKA_ID);
        object.id = id ? Hex(*id) : "(none)";
        object.container = Text(Attribute(f, session, handle, CKA_IXA_CONTAINER_NAME));
        if (object.cls == CKO_CERTIFICATE) {
            object.value =
                std::to_string(std::hash<std::string>{}(Text(Attribute(f, session, handle, CKA_VALUE))));
        }
        snapshot.objects.push_back(object);
    }
    f->C_Logout(session);
    f->C_CloseSession(session);
    std::sort(snapshot.objects.begin(), snapshot.objects.end());
    return snapshot;
}

} // namespace

Snapshot TakeSnapshot(const testsupport::SoftTokenEnvironment& env, const Pins& pins,
                      const std::vector<std::string>& known) {
    CK_FUNCTION_LIST* f = env.functions();
    if (f == nullptr) {
        Snapshot unread;
        unread.problem = "the middleware is not loaded";
        return unread;
    }
    // Whatever the operation left in memory goes: the snapshot is what the token file holds.
    f->C_Finalize(nullptr);
    if (f->C_Initialize(nullptr) != CKR_OK) {
        Snapshot unread;
        unread.problem = "C_Initialize failed";
        return unread;
    }
    Snapshot snapshot = ReadToken(f, pins);
    f->C_Finalize(nullptr);
    if (!known.empty()) {
        for (Snapshot::Object& object : snapshot.objects) {
            if (std::find(known.begin(), known.end(), object.container) == known.end()) {
                object.container = "(new)";
                // A key generated on the token is another key each run, and its CKA_ID with it.
                if (object.cls == CKO_PRIVATE_KEY || object.cls == CKO_PUBLIC_KEY) {
                    object.id = "(new)";
                }
            }
        }
        std::sort(snapshot.objects.begin(), snapshot.objects.end());
    }
    return snapshot;
}

std::string HalfWrittenContainers(const Snapshot& snapshot) {
    std::set<std::string> privateKeys, publicKeys;
    for (const Snapshot::Object& object : snapshot.objects) {
        (object.cls == CKO_PRIVATE_KEY ? privateKeys : publicKeys).insert(object.container);
    }
    std::string missing;
    for (const std::string& container : privateKeys) {
        if (!publicKeys.count(container)) {
            missing += (missing.empty() ? "" : ", ") + container;
        }
    }
    return missing;
}

bool PartWayRemoved(const Snapshot& between, const Snapshot& from, const Snapshot& to) {
    Snapshot same = between;
    same.objects = from.objects;
    if (same != from ||
        !std::includes(from.objects.begin(), from.objects.end(), between.objects.begin(),
                       between.objects.end()) ||
        !std::includes(between.objects.begin(), between.objects.end(), to.objects.begin(),
                       to.objects.end())) {
        return false;
    }
    return HalfWrittenContainers(between).empty() ||
           HalfWrittenContainers(between) == HalfWrittenContainers(from);
}

std::string Figures::Report() const {
    std::ostringstream text;
    text << operation << ": " << calls << " calls x " << answers << " answers = " << cases << " cases, "
         << problems.size() << " problems";
    // The first few tell the story; a systematic fault would otherwise print thousands of lines.
    for (std::size_t i = 0; i < problems.size() && i < 8; ++i) {
        text << "\n  " << problems[i];
    }
    return text.str();
}

Figures Matrix::Run(const Operation& operation) {
    Figures figures;
    figures.operation = operation.name;
    const std::vector<CK_RV> answers = operation.answers.empty()
                                           ? std::vector<CK_RV>(std::begin(kAnswers), std::end(kAnswers))
                                           : operation.answers;
    testsupport::FaultWrap& wrap = env_.wrap();

    operation.prepare();
    const Snapshot untouched = TakeSnapshot(env_, operation.pins);
    std::vector<std::string> known;
    for (const Snapshot::Object& object : untouched.objects) {
        known.push_back(object.container);
    }
    known.push_back("(none)");

    operation.prepare();
    wrap.clearLog();
    const Outcome recorded = operation.run(nullptr);
    const std::vector<std::string> log = wrap.callLog();
    const Snapshot success = TakeSnapshot(env_, operation.pins, known);
    if (recorded.succeeded == false || !recorded.problem.empty() || !untouched.problem.empty() ||
        !success.problem.empty()) {
        figures.problems.push_back("the run without faults did not succeed: " + recorded.problem +
                                   " untouched " + untouched.Describe() + " after " + success.Describe());
        return figures;
    }
    if (log.empty()) {
        figures.problems.push_back("the run without faults made no middleware call");
    }
    figures.calls = log.size();
    figures.answers = answers.size();

    std::vector<Fault> faults;
    for (const CK_RV rv : answers) {
        for (Fault fault : FaultsOf(log, rv)) {
            faults.push_back(fault);
            if (operation.repeatingFaults) {
                fault.repeat = true;
                faults.push_back(fault);
            }
        }
    }
    {
        for (const Fault& fault : faults) {
            ++figures.cases;
            const std::string where = operation.name + ", " + fault.Describe() + ": ";
            operation.prepare();
            wrap.clearLog();
            wrap.fail(fault.entry, fault.nth, fault.rv, fault.repeat ? kFaultWrapRepeat : 0);
            const Outcome outcome = operation.run(&fault);
            const bool reached = wrap.calls(fault.entry) >= fault.nth;
            wrap.clear(fault.entry);
            const Snapshot after = TakeSnapshot(env_, operation.pins, known);

            if (!reached) {
                figures.problems.push_back(where + "the call was never made");
            }
            if (!outcome.problem.empty()) {
                figures.problems.push_back(where + outcome.problem);
            }
            if (!after.problem.empty()) {
                figures.problems.push_back(where + "the token cannot be read afterwards: " + after.problem);
            } else if (after != untouched && after != success &&
                       !(operation.removesSeveral && PartWayRemoved(after, untouched, success))) {
                figures.problems.push_back(
                    where + "the token is neither untouched nor as after success: " + after.Describe() +
                    "\n    untouched: " + untouched.Describe() + "\n    success:   " + success.Describe());
            } else if (outcome.succeeded == true && after != success) {
                figures.problems.push_back(where + "reported success but the token is untouched");
            }
            if (const std::string half = HalfWrittenContainers(after);
                !half.empty() && after != untouched && after != success) {
                figures.problems.push_back(where + "a private key without its public key in " + half);
            }
        }
    }
    RecordFigures(figures);
    return figures;
}

std::string FreshToken(const testsupport::SoftTokenEnvironment& env,
                       const softtoken::NewTokenSettings& settings) {
    if (CK_FUNCTION_LIST* f = env.functions()) {
        f->C_Finalize(nullptr);
    }
    for (const softtoken::TokenSummary& token : softtoken::ListTokens(env.directory())) {
        softtoken::RemoveToken(env.directory(), token.id);
    }
    return env.createToken(settings);
}

void RecordFigures(const Figures& figures) {
    const char* path = std::getenv("IXA_FAULT_MATRIX_FIGURES");
    if (path == nullptr || *path == '\0') {
        return;
    }
    std::ofstream out(path, std::ios::app);
    out << figures.operation << '\t' << figures.calls << '\t' << figures.answers << '\t' << figures.cases
        << '\t' << figures.problems.size() << '\n';
}

} // namespace faultmatrix
