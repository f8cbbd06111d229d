/*
 * Reads, creates, replaces and destroys the objects of key containers directly through the PKCS#11
 * function list. A read collects the handles of one class, then fetches the attributes of each
 * handle, and gives up as a whole on the first real failure; an attribute that is merely absent or
 * hidden is not a failure. Writes run in a fixed order of parts, and a creation or replacement
 * that fails tries to take back what it had made, as long as that loses nothing. No state is kept
 * between calls: the caller supplies the session, and handles travel in its own structures, where
 * 0 means no object.
 */
#include "token/container_objects.h"

#include "p11/limits.h"
#include "x509/certificate_outline.h"

#include <algorithm>

namespace {

// The position of a part in the order serves as its sort key. A part the order does not list gets
// order.size() and so sorts after all the listed ones.
std::size_t Rank(std::span<const ContainerPart> order, ContainerPart part) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), part) - order.begin());
}

// Every object of the search, in its order.
CK_RV FindAll(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
              std::vector<CK_OBJECT_HANDLE>& out) {
    out.clear();
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, sizeof yes}};
    CK_RV rv = f.C_FindObjectsInit(session, search, 2);
    if (rv != CKR_OK) {
        return rv;
    }
    std::array<CK_OBJECT_HANDLE, 32> batch{};
    CK_ULONG count = 0;
    // A token holds a few hundred objects at most; a module that keeps answering is stopped.
    constexpr std::size_t kMostObjects = 65536;
    // A successful call that returns no handles ends the search. The count is checked before the
    // batch is copied, since a count above 32 would make the insert read past the array.
    while ((rv = f.C_FindObjects(session, batch.data(), batch.size(), &count)) == CKR_OK && count > 0) {
        if (count > batch.size() || out.size() + count > kMostObjects) {
            rv = CKR_DEVICE_ERROR;
            break;
        }
        out.insert(out.end(), batch.begin(), batch.begin() + count);
    }
    // The search is closed after an error too, because a session can hold only one active search
    // and the next C_FindObjectsInit would be refused. An error from the loop takes precedence
    // over the one from closing.
    const CK_RV final = f.C_FindObjectsFinal(session);
    return rv != CKR_OK ? rv : final;
}

// An attribute the object may lack: its absence (or its being hidden) leaves `out` empty and `present`
// false; any other failure is returned.
CK_RV ReadOptional(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, std::vector<std::uint8_t>& out, bool* present = nullptr) {
    out.clear();
    if (present != nullptr) {
        *present = false;
    }
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = f.C_GetAttributeValue(session, object, &a, 1);
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE) {
        return CKR_OK;
    }
    if (rv != CKR_OK) {
        return rv;
    }
    // This test must come before the size limit: the constant is the largest CK_ULONG, so the
    // limit would turn a merely hidden attribute into a device error.
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        return CKR_OK;
    }
    if (a.ulValueLen > p11::kLargestAttribute) {
        return CKR_DEVICE_ERROR;
    }
    out.resize(a.ulValueLen);
    a.pValue = out.data();
    if ((rv = f.C_GetAttributeValue(session, object, &a, 1)) != CKR_OK) {
        out.clear();
        return rv;
    }
    if (a.ulValueLen > out.size()) {
        out.clear();
        return CKR_DEVICE_ERROR;
    }
    // The second answer may be shorter than the first, so the buffer is cut to what was really
    // written. An attribute of length zero ends up present with an empty value, which differs from
    // an absent one only in the flag.
    out.resize(a.ulValueLen);
    if (present != nullptr) {
        *present = true;
    }
    return CKR_OK;
}

// The RSA key and the start of validity of a certificate's value, read from its outline rather than
// decoded (the check reads every certificate of the token); left empty when it has no such parts.
void ReadCertificateKey(ContainerObject& object) {
    const std::optional<CertificateOutline> outline = ReadCertificateOutline(object.value);
    if (!outline) {
        return;
    }
    if (const std::optional<RsaPublicNumbers> key = ReadRsaPublicKey(outline->publicKeyInfo)) {
        object.modulus.assign(key->modulus.begin(), key->modulus.end());
        object.publicExponent.assign(key->exponent.begin(), key->exponent.end());
    }
    object.notBefore = outline->notBefore.value_or(0);
}

// One attribute to read and where its value goes; `present` tells afterwards whether the object had it.
struct Wanted {
    CK_ATTRIBUTE_TYPE type;
    std::vector<std::uint8_t>* value;
    bool present = false;
};

// Reads every wanted attribute in one template, lengths then values: two calls for an object that has
// them all, which is every object the tool writes. When the module refuses one of them (absent or
// hidden: CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_SENSITIVE, or a length it cannot give), each is read
// again on its own, so that what an attribute's absence means stays with that attribute alone, whatever
// a module leaves in the others when it refuses one.
CK_RV ReadAttributes(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     std::span<Wanted> wanted) {
    std::vector<CK_ATTRIBUTE> attributes;
    for (const Wanted& w : wanted) {
        attributes.push_back({w.type, nullptr, 0});
    }
    CK_RV rv = f.C_GetAttributeValue(session, object, attributes.data(), attributes.size());
    bool whole = rv == CKR_OK;
    if (!whole && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE) {
        return rv;
    }
    for (std::size_t i = 0; whole && i < wanted.size(); ++i) {
        const CK_ULONG length = attributes[i].ulValueLen;
        if (length == CK_UNAVAILABLE_INFORMATION) {
            whole = false;
        } else if (length > p11::kLargestAttribute) {
            return CKR_DEVICE_ERROR;
        } else {
            // The template now points into the wanted vectors, so each entry needs a vector of its
            // own, and none may be resized until the second call has returned.
            wanted[i].value->assign(length, 0);
            attributes[i].pValue = wanted[i].value->data();
        }
    }
    if (whole) {
        rv = f.C_GetAttributeValue(session, object, attributes.data(), attributes.size());
        if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE) {
            return rv;
        }
        whole = rv == CKR_OK;
        for (std::size_t i = 0; whole && i < wanted.size(); ++i) {
            if (attributes[i].ulValueLen > wanted[i].value->size()) {
                return CKR_DEVICE_ERROR;
            }
            wanted[i].value->resize(attributes[i].ulValueLen);
            wanted[i].present = true;
        }
    }
    if (whole) {
        return CKR_OK;
    }
    // Reached when either template call met a refusal. ReadOptional clears each value and flag
    // first, so nothing left by the template pass survives into the result.
    for (Wanted& w : wanted) {
        if ((rv = ReadOptional(f, session, object, w.type, *w.value, &w.present)) != CKR_OK) {
            return rv;
        }
    }
    return CKR_OK;
}

// Fills one object from its handle. On an error the object may be partly filled, so the caller has
// to discard it.
CK_RV ReadObject(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, ContainerPart part,
                 ContainerObject& out) {
    out.handle = handle;
    out.part = part;
    std::vector<std::uint8_t> name;
    std::vector<std::uint8_t> decrypt;
    std::vector<std::uint8_t> unwrap;
    // The container name has to stay first, because its presence is read back from wanted[0]
    // below. The entries point into this function's locals and into the caller's object.
    std::vector<Wanted> wanted = {
        {CKA_IXA_CONTAINER_NAME, &name}, {CKA_ID, &out.id}, {CKA_LABEL, &out.label}};
    switch (part) {
    case ContainerPart::kCertificate:
        wanted.push_back({CKA_VALUE, &out.value});
        break;
    case ContainerPart::kPrivateKey:
        wanted.push_back({CKA_DECRYPT, &decrypt});
        wanted.push_back({CKA_UNWRAP, &unwrap});
        // A private key needs the modulus and public exponent as well, so it goes on into the
        // public key's list.
        [[fallthrough]];
    case ContainerPart::kPublicKey:
        wanted.push_back({CKA_MODULUS, &out.modulus});
        wanted.push_back({CKA_PUBLIC_EXPONENT, &out.publicExponent});
        break;
    }
    if (const CK_RV rv = ReadAttributes(f, session, handle, wanted); rv != CKR_OK) {
        return rv;
    }
    out.container.assign(name.begin(), name.end());
    // A name that is present but empty counts as no name. Such an object is still returned, with
    // named false.
    out.named = wanted[0].present && !out.container.empty();
    const auto yes = [](const std::vector<std::uint8_t>& flag) {
        // Only a single byte equal to CK_TRUE counts as yes. An attribute the object lacks left
        // its vector empty and therefore reads as no.
        return flag.size() == sizeof(CK_BBOOL) && flag[0] == CK_TRUE;
    };
    out.decrypts = yes(decrypt) || yes(unwrap);
    if (part == ContainerPart::kCertificate) {
        ReadCertificateKey(out);
    }
    return CKR_OK;
}

// Drops leading zero bytes, so 00 00 C1 05 becomes C1 05; a number made only of zeros becomes
// empty.
std::span<const std::uint8_t> Significant(std::span<const std::uint8_t> number) {
    std::size_t skip = 0;
    while (skip < number.size() && number[skip] == 0) {
        ++skip;
    }
    return number.subspan(skip);
}

} // namespace

// Certificates leave the switch by the break and get their class from the final return.
CK_OBJECT_CLASS PartClass(ContainerPart part) {
    switch (part) {
    case ContainerPart::kPublicKey:
        return CKO_PUBLIC_KEY;
    case ContainerPart::kPrivateKey:
        return CKO_PRIVATE_KEY;
    case ContainerPart::kCertificate:
        break;
    }
    return CKO_CERTIFICATE;
}

// Creates the objects in kCreationOrder, whatever order the caller passed, and writes each new
// handle into the caller's element. After a failure all handles are 0 again and the error returned
// is that of the failed creation, not of the clean-up.
CK_RV CreateContainerObjects(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session,
                             std::span<NewContainerObject> objects) {
    std::vector<NewContainerObject*> ordered;
    for (NewContainerObject& object : objects) {
        // Cleared before anything is created, since the clean-up recognises the objects already
        // made by their nonzero handle.
        object.handle = 0;
        ordered.push_back(&object);
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        return Rank(kCreationOrder, a->part) < Rank(kCreationOrder, b->part);
    });
    for (NewContainerObject* object : ordered) {
        const CK_RV rv =
            f.C_CreateObject(session, object->attributes.data(), object->attributes.size(), &object->handle);
        if (rv != CKR_OK) {
            // A failed call may have left something in the handle; without this reset the clean-up
            // would try to destroy an object that was never made.
            object->handle = 0;
            std::vector<HeldContainerObject> made;
            for (const NewContainerObject* done : ordered) {
                if (done->handle != 0) {
                    made.push_back({done->part, done->handle});
                }
            }
            DestroyContainerObjects(f, session, made);
            for (NewContainerObject* done : ordered) {
                done->handle = 0;
            }
            return rv;
        }
    }
    return CKR_OK;
}

// Destroys in kRemovalOrder, working on a sorted copy so that the caller's sequence stays as it
// was. The first refusal ends the run: objects earlier in the order are gone, later ones remain.
CK_RV DestroyContainerObjects(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session,
                              std::span<const HeldContainerObject> objects) {
    std::vector<HeldContainerObject> ordered(objects.begin(), objects.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        return Rank(kRemovalOrder, a.part) < Rank(kRemovalOrder, b.part);
    });
    for (const HeldContainerObject& object : ordered) {
        if (object.handle == 0) {
            continue;
        }
        if (const CK_RV rv = f.C_DestroyObject(session, object.handle); rv != CKR_OK) {
            return rv;
        }
    }
    return CKR_OK;
}

// Creates the new object before touching the old ones. With old handles 7 and 9, a refusal for 7
// withdraws the replacement and sets its handle to 0; a refusal for 9, after 7 is gone, returns
// the error but keeps the replacement and its handle. On an error the caller therefore has to look
// at the handle as well.
CK_RV ReplaceContainerObject(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, NewContainerObject& replacement,
                             std::span<const CK_OBJECT_HANDLE> replaced) {
    CK_RV rv = f.C_CreateObject(session, replacement.attributes.data(), replacement.attributes.size(),
                                &replacement.handle);
    if (rv != CKR_OK) {
        replacement.handle = 0;
        return rv;
    }
    bool anyGone = false;
    for (const CK_OBJECT_HANDLE old : replaced) {
        if ((rv = f.C_DestroyObject(session, old)) != CKR_OK) {
            // Taken back only while every old one stays: once one is gone, the replacement is what
            // keeps the key from being left without a certificate.
            if (!anyGone) {
                f.C_DestroyObject(session, replacement.handle);
                replacement.handle = 0;
            }
            return rv;
        }
        anyGone = true;
    }
    return CKR_OK;
}

// All or nothing: one failed search or read gives nullopt, so a caller never takes a partial list
// for the whole. An engaged but empty vector means the searches succeeded and found nothing.
// Exceptions, such as a failed allocation, also end as nullopt.
std::optional<std::vector<ContainerObject>> ReadContainerObjects(TokenContext& context) try {
    if (context.functionList == nullptr) {
        return std::nullopt;
    }
    CK_FUNCTION_LIST& f = *context.functionList;
    std::vector<ContainerObject> objects;
    for (const ContainerPart part : kCreationOrder) {
        std::vector<CK_OBJECT_HANDLE> handles;
        if (FindAll(f, context.session, PartClass(part), handles) != CKR_OK) {
            return std::nullopt;
        }
        // The handles are collected and the search closed before the first attribute is read.
        // Results come out grouped by part, in search order within each.
        for (const CK_OBJECT_HANDLE handle : handles) {
            ContainerObject object;
            if (ReadObject(f, context.session, handle, part, object) != CKR_OK) {
                return std::nullopt;
            }
            objects.push_back(std::move(object));
        }
    }
    return objects;
} catch (...) {
    return std::nullopt;
}

// Compares big-endian numbers by value, so a modulus stored as 00 C1 05 equals one stored as C1
// 05. Two empty inputs are equal too, so a match alone does not show that either object had the
// number.
bool SameKeyNumber(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::ranges::equal(Significant(a), Significant(b));
}
