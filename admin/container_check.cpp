/*
 * Groups a token's objects by container name, compares the keys and certificates within each
 * group, and mends what does not fit together. CheckContainerObjects builds the groups as pointers
 * into the caller's vector and CheckOne compares them; the findings take copies, so they outlive
 * that vector. RepairContainers works from these copies without reading the token again, so their
 * handles must still name the same objects. Removals go through the context's session, missing
 * public keys through a provider. The remaining functions pick out or name the faults found.
 */
#include "admin/container_check.h"

#include "base/utf.h"
#include "csp/provider.h"

#include <algorithm>
#include <map>

namespace {

// Whether two objects hold one key. A modulus the token does not show cannot tell them apart: it
// counts as a match, so an unreadable attribute never makes the check call for a removal.
bool SameKey(const ContainerObject& a, const ContainerObject& b) {
    return a.modulus.empty() || b.modulus.empty() || SameKeyNumber(a.modulus, b.modulus);
}

// The pointers lead into the vector given to CheckContainerObjects and hold only while it is alive
// and unchanged.
struct Container {
    std::string name;
    std::vector<const ContainerObject*> privateKeys;
    std::vector<const ContainerObject*> publicKeys;
    std::vector<const ContainerObject*> certificates;
};

void CheckOne(const Container& c, std::vector<ContainerFinding>& out) {
    ContainerFinding lonePrivate{c.name, ContainerFault::kLonePrivateKey, {}};
    ContainerFinding lonePublic{c.name, ContainerFault::kLonePublicKey, {}};
    ContainerFinding withoutKey{c.name, ContainerFault::kCertificateWithoutKey, {}};
    ContainerFinding duplicate{c.name, ContainerFault::kDuplicateCertificate, {}};

    for (const ContainerObject* key : c.privateKeys) {
        // none_of is true for an empty list, so without any public key each private key is lone. A
        // single public key with a hidden modulus, on the other hand, matches all private keys of
        // the container, and none is reported.
        if (std::none_of(c.publicKeys.begin(), c.publicKeys.end(),
                         [&](const ContainerObject* pub) { return SameKey(*key, *pub); })) {
            lonePrivate.objects.push_back(*key);
        }
    }
    for (const ContainerObject* pub : c.publicKeys) {
        if (std::none_of(c.privateKeys.begin(), c.privateKeys.end(),
                         [&](const ContainerObject* key) { return SameKey(*key, *pub); })) {
            lonePublic.objects.push_back(*pub);
        }
    }
    // The certificates of each private key; the newest stays, the others are copies or replaced ones.
    std::map<const ContainerObject*, std::vector<const ContainerObject*>> byKey;
    for (const ContainerObject* cert : c.certificates) {
        // A certificate is given to the first private key that matches, so it is counted once. If
        // its modulus is hidden, that is the container's first private key.
        const auto owner = std::find_if(c.privateKeys.begin(), c.privateKeys.end(),
                                        [&](const ContainerObject* key) { return SameKey(*key, *cert); });
        if (owner == c.privateKeys.end()) {
            withoutKey.objects.push_back(*cert);
        } else {
            byKey[*owner].push_back(cert);
        }
    }
    // Goes through privateKeys and not through byKey, whose order follows pointer values; this way
    // the copies are listed in the order the keys were read.
    for (const ContainerObject* key : c.privateKeys) {
        const auto found = byKey.find(key);
        if (found == byKey.end() || found->second.size() < 2) {
            continue;
        }
        const std::vector<const ContainerObject*>& certs = found->second;
        std::size_t kept = 0;
        for (std::size_t i = 1; i < certs.size(); ++i) {
            // With >= the later certificate wins a tie. Starts of 100, 300 and 300 move `kept`
            // from 0 to 1 to 2, so the first two are reported as copies.
            if (certs[i]->notBefore >= certs[kept]->notBefore) {
                kept = i;
            }
        }
        for (std::size_t i = 0; i < certs.size(); ++i) {
            if (i != kept) {
                duplicate.objects.push_back(*certs[i]);
            }
        }
    }
    // Pointers are listed so that the findings can be moved out; an initializer list of the
    // findings themselves would hold const copies.
    for (ContainerFinding* finding : {&lonePrivate, &lonePublic, &withoutKey, &duplicate}) {
        if (!finding->objects.empty()) {
            out.push_back(std::move(*finding));
        }
    }
}

std::vector<HeldContainerObject> Held(const ContainerFinding& finding) {
    std::vector<HeldContainerObject> held;
    for (const ContainerObject& object : finding.objects) {
        held.push_back({object.part, object.handle});
    }
    return held;
}

// The public key of a lone private key, written through the provider.
RepairResult GivePublicKey(TokenProvider& provider, const ContainerFinding& finding,
                           const std::vector<ContainerObject>& certificates) {
    RepairResult result{finding};
    // When the provider does not open, no key is tried: the result carries the refusal with
    // repaired false, and repairable stays true.
    if (const CspResult r = provider.Open(); r != kCspOk) {
        result.rv = r;
        return result;
    }
    // Starts true and is turned off by any key that fails. With two lone keys of which one is
    // refused, the finding counts as not repaired although the other key got its public key; rv
    // holds the last refusal.
    result.repaired = true;
    for (const ContainerObject& lone : finding.objects) {
        ContainerKey key;
        key.container = lone.container;
        key.spec = lone.decrypts ? AT_KEYEXCHANGE : AT_SIGNATURE;
        key.privateKey = lone.handle;
        key.id = lone.id;
        key.label = lone.label;
        key.modulus = lone.modulus;
        key.publicExponent = lone.publicExponent;
        // A token that hides the private key's exponent still shows its certificate's.
        if (key.publicExponent.empty()) {
            for (const ContainerObject& cert : certificates) {
                // The certificate's modulus must be shown, because SameKey takes an empty one as a
                // match and an unrelated certificate could lend its exponent. If the lone key's
                // own modulus is empty, the test after this loop turns the key away.
                if (!cert.modulus.empty() && SameKey(cert, lone)) {
                    key.publicExponent = cert.publicExponent;
                    break;
                }
            }
        }
        // A public key cannot be written without both numbers. Only this key is given up; the
        // finding's other keys are still tried.
        if (key.modulus.empty() || key.publicExponent.empty()) {
            result.repairable = false;
            result.repaired = false;
            continue;
        }
        if (const CspResult r = provider.CompleteKey(key); r != kCspOk) {
            result.rv = r;
            result.repaired = false;
        }
    }
    return result;
}

} // namespace

std::vector<ContainerFinding> CheckContainerObjects(const std::vector<ContainerObject>& objects) {
    std::vector<Container> containers;
    ContainerFinding unnamed{{}, ContainerFault::kNoContainerName, {}};
    for (const ContainerObject& object : objects) {
        // Set aside before grouping, so that unrelated objects without a name are not compared
        // with each other as if they shared a container.
        if (!object.named) {
            unnamed.objects.push_back(object);
            continue;
        }
        // A plain search over a vector keeps the containers in the order in which they were first
        // met; a map would sort them by name.
        auto found = std::find_if(containers.begin(), containers.end(),
                                  [&](const Container& c) { return c.name == object.container; });
        if (found == containers.end()) {
            containers.push_back({object.container, {}, {}, {}});
            // push_back may move the containers and invalidate the iterator, so it is taken anew.
            // The object pointers inside them are not affected.
            found = containers.end() - 1;
        }
        switch (object.part) {
        case ContainerPart::kPrivateKey:
            found->privateKeys.push_back(&object);
            break;
        case ContainerPart::kPublicKey:
            found->publicKeys.push_back(&object);
            break;
        case ContainerPart::kCertificate:
            found->certificates.push_back(&object);
            break;
        }
    }
    std::vector<ContainerFinding> findings;
    for (const Container& c : containers) {
        CheckOne(c, findings);
    }
    if (!unnamed.objects.empty()) {
        findings.push_back(std::move(unnamed));
    }
    return findings;
}

std::optional<std::vector<ContainerFinding>> CheckToken(TokenContext& context) {
    // A partial list must not be checked: a key that was merely not read would make its
    // certificate look abandoned, and the repair would remove it.
    const std::optional<std::vector<ContainerObject>> objects = ReadContainerObjects(context);
    if (!objects) {
        return std::nullopt;
    }
    return CheckContainerObjects(*objects);
}

std::vector<ContainerFault> FaultsOfContainer(const std::vector<ContainerFinding>& findings,
                                              std::u16string_view container) {
    std::vector<ContainerFault> faults;
    for (const ContainerFinding& finding : findings) {
        if (Utf8ToUtf16Bytewise(finding.container) == container &&
            std::find(faults.begin(), faults.end(), finding.fault) == faults.end()) {
            faults.push_back(finding.fault);
        }
    }
    // Enumerators compare by their place in ContainerFault, so the result does not depend on the
    // order of the findings.
    std::sort(faults.begin(), faults.end());
    return faults;
}

LangKey ContainerFaultKey(ContainerFault fault) {
    // Without a default label, a compiler that warns about unhandled enumerators points here when
    // a fault is added. The return after the switch serves the last fault.
    switch (fault) {
    case ContainerFault::kLonePrivateKey:
        return LangKey::kFaultLonePrivateKey;
    case ContainerFault::kLonePublicKey:
        return LangKey::kFaultLonePublicKey;
    case ContainerFault::kCertificateWithoutKey:
        return LangKey::kFaultCertificateWithoutKey;
    case ContainerFault::kDuplicateCertificate:
        return LangKey::kFaultDuplicateCertificate;
    case ContainerFault::kNoContainerName:
        break;
    }
    return LangKey::kFaultNoContainerName;
}

const char* ContainerFaultEnglish(ContainerFault fault) {
    switch (fault) {
    case ContainerFault::kLonePrivateKey:
        return "A private key without its public key.";
    case ContainerFault::kLonePublicKey:
        return "A public key without its private key.";
    case ContainerFault::kCertificateWithoutKey:
        return "A certificate whose private key is gone.";
    case ContainerFault::kDuplicateCertificate:
        return "More than one certificate for one key.";
    case ContainerFault::kNoContainerName:
        break;
    }
    return "A certificate or key without a container name.";
}

const char* ContainerFaultWord(ContainerFault fault) {
    switch (fault) {
    case ContainerFault::kLonePrivateKey:
        return "lone-private-key";
    case ContainerFault::kLonePublicKey:
        return "lone-public-key";
    case ContainerFault::kCertificateWithoutKey:
        return "certificate-without-key";
    case ContainerFault::kDuplicateCertificate:
        return "duplicate-certificate";
    case ContainerFault::kNoContainerName:
        break;
    }
    return "no-container-name";
}

std::vector<RepairResult> RepairContainers(TokenContext& context,
                                           const std::vector<ContainerFinding>& findings) {
    // Sized up front because the passes fill it out of order: each result stands at the index of
    // its finding.
    std::vector<RepairResult> results(findings.size());
    std::vector<ContainerObject> certificates;
    for (const ContainerFinding& finding : findings) {
        for (const ContainerObject& object : finding.objects) {
            if (object.part == ContainerPart::kCertificate) {
                certificates.push_back(object);
            }
        }
    }
    TokenProvider provider;
    // Certificates before private keys' public keys before public keys: each step leaves a state the
    // invariant allows, so a repair cut short is taken up by the next check.
    const ContainerFault passes[] = {ContainerFault::kCertificateWithoutKey,
                                     ContainerFault::kDuplicateCertificate, ContainerFault::kLonePrivateKey,
                                     ContainerFault::kLonePublicKey, ContainerFault::kNoContainerName};
    // Each pass covers all containers before the next begins. With a lone private key at index 0
    // and a certificate without a key at index 1, the certificate is removed first, and its result
    // still lands at index 1.
    for (const ContainerFault pass : passes) {
        for (std::size_t i = 0; i < findings.size(); ++i) {
            const ContainerFinding& finding = findings[i];
            if (finding.fault != pass) {
                continue;
            }
            if (pass == ContainerFault::kNoContainerName) {
                results[i] = {finding, false, false, CKR_OK};
            } else if (pass == ContainerFault::kLonePrivateKey) {
                results[i] = GivePublicKey(provider, finding, certificates);
            } else {
                // Without a function list nothing is sent to the token and the finding reports a
                // general error. A failed removal does not stop the findings after it.
                const CK_RV rv =
                    context.functionList == nullptr
                        ? CKR_GENERAL_ERROR
                        : DestroyContainerObjects(*context.functionList, context.session, Held(finding));
                results[i] = {finding, rv == CKR_OK, true, rv};
            }
        }
    }
    return results;
}
