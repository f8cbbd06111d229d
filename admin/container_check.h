// The check of a token's key containers against the one invariant (token/container_objects.h), and
// its repair: the rule the window's tree marks groups by and ixa-admin check reports with.
//
// What breaks the invariant, or follows from an operation cut short:
//   - a private key without its public key (written before it by older versions, or a public key
//     deleted by hand);
//   - a public key without its private key (a write cut after the first object, a deletion cut before
//     the last);
//   - a certificate whose private key is gone;
//   - two or more certificates for one key (a replacement cut after the new one was written, or the
//     same certificate stored twice);
//   - a certificate or key without a container name, which no container shows.
// A key and a certificate belong together when they are in one container and their moduli are equal.
#pragma once

#include "text/lang_keys.h"
#include "token/container_objects.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class ContainerFault {
    kLonePrivateKey,
    kLonePublicKey,
    kCertificateWithoutKey,
    kDuplicateCertificate,
    kNoContainerName,
};

struct ContainerFinding {
    std::string container; // the name's bytes; empty for kNoContainerName
    ContainerFault fault = ContainerFault::kLonePublicKey;
    // The objects concerned: what the repair removes (for a duplicate, every copy but the one that
    // stays: the newest by the start of its validity, else the last found), or the lone private keys.
    std::vector<ContainerObject> objects;
};

// The findings for a token's objects, container by container in the order their first object was
// read, and within a container in the order of ContainerFault.
std::vector<ContainerFinding> CheckContainerObjects(const std::vector<ContainerObject>& objects);

// Reads the token (ReadContainerObjects) and checks it; nullopt when it could not be read whole. The
// user must be logged in, or private keys do not show.
std::optional<std::vector<ContainerFinding>> CheckToken(TokenContext& context);

// The faults found in the container of that name as the tree names it (token/certificates.h reads names
// bytewise); the empty name collects the objects without a container name. In ContainerFault's order.
std::vector<ContainerFault> FaultsOfContainer(const std::vector<ContainerFinding>& findings,
                                              std::u16string_view container);

// The text of a fault, as the window's tooltip and ixa-admin show it, and a word for scripts.
LangKey ContainerFaultKey(ContainerFault fault);
const char* ContainerFaultEnglish(ContainerFault fault);
const char* ContainerFaultWord(ContainerFault fault);

struct RepairResult {
    ContainerFinding finding;
    // True when the repair did its part: the objects removed, or the public key written.
    bool repaired = false;
    // False for findings no repair touches (objects without a container name, a lone private key whose
    // modulus or exponent the token does not show).
    bool repairable = true;
    CK_RV rv = CKR_OK; // the token's refusal, when there was one
};

// Repairs the findings in the order that keeps the invariant at every step: within a container, the
// certificates without a key and the extra copies go first, then each lone private key gets its
// public key, written from the key's modulus and public exponent (or from its certificate's, when the
// token hides the key's exponent), then the lone public keys go. Objects without a container name
// are left as they are: they may be another program's. Runs the writes on `context`'s session; the
// public keys are written through the provider, on its own session that shares the login.
std::vector<RepairResult> RepairContainers(TokenContext& context,
                                           const std::vector<ContainerFinding>& findings);
