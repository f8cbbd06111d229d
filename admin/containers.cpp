/*
 * Reads the token's certificates and keys into one shared table, arranges that table into groups
 * by container, and deletes a container's objects while checking the outcome. Each read starts by
 * clearing the table, so pointers into it and counts from it speak only of the latest read.
 * Grouping and counting take the table as an argument; ReadContainerGroups and Recount pass the
 * shared one straight after ReadTokenObjects. DeleteContainerObjects alternates deletions with
 * such recounts, and the counts, not the deletion calls, decide what goes next and when to stop.
 */
#include "admin/containers.h"

#include "token/container_objects.h"

#include <algorithm>

std::size_t ContainerGroup::Count(ObjectKind kind) const {
    return static_cast<std::size_t>(std::count(leaves.begin(), leaves.end(), kind));
}

std::u16string GroupName(std::u16string_view name, std::u16string_view container) {
    // all_of is true for an empty name, so that also falls back to the container, as does a name
    // made only of spaces, tabs, no-break or ideographic spaces.
    const bool blank = std::all_of(name.begin(), name.end(), [](char16_t c) {
        return c == u' ' || c == u'\t' || c == u'\u00A0' || c == u'\u3000';
    });
    if (blank || name == kLabelNull || name == kLabelNotString) {
        return std::u16string(container);
    }
    return std::u16string(name);
}

bool ReadTokenObjects(TokenContext& context, TokenListing& listing) {
    ClearCertificateTable();
    // The three results are kept apart and joined at the end: && between the calls would skip the
    // later listings after a failure and leave their objects out of the table.
    const bool certificates = ListCertificates(context, listing.certificateNames);
    const bool publicKeys = ListPublicKeys(context, listing.publicKeyNames);
    const bool privateKeys = ListPrivateKeys(context, listing.privateKeyNames);
    return certificates && publicKeys && privateKeys;
}

namespace {

using Column = std::array<std::u16string, kCertificateTableSlots>;

bool Holds(const Column& column, std::u16string_view container) {
    return std::find(column.begin(), column.end(), container) != column.end();
}

// The container name must not be empty: unused slots hold the empty string and would be counted.
std::size_t CountIn(const Column& column, std::u16string_view container) {
    return static_cast<std::size_t>(std::count(column.begin(), column.end(), container));
}

ContainerGroup Group(const std::u16string& name, const std::u16string& container) {
    ContainerGroup group;
    group.name = GroupName(name, container);
    group.container = container;
    return group;
}

} // namespace

std::vector<ContainerGroup> GroupContainers(const CertificateTable& table, const TokenListing& listing) {
    std::vector<ContainerGroup> groups;
    // One index ties a slot's container to its listed name. The three kinds fill their columns
    // independently, so slot i of one column need not share a container with slot i of another.
    for (std::size_t i = 0; i < kCertificateTableSlots; ++i) {
        const std::u16string& certContainer = table.certContainers[i];
        if (!certContainer.empty()) {
            // Each certificate gets its own group. Two certificates in one container give two
            // groups, each with all the keys of that container.
            ContainerGroup group = Group(listing.certificateNames[i], certContainer);
            group.hasCertificate = true;
            // Points into the table, so it is of use only until the next read clears it.
            group.certificate = table.contexts[i].empty() ? nullptr : &table.contexts[i];
            group.leaves.push_back(ObjectKind::kCertificate);
            for (std::size_t j = 0; j < kCertificateTableSlots; ++j) {
                if (table.privateKeyContainers[j] == certContainer) {
                    group.leaves.push_back(ObjectKind::kPrivateKey);
                }
                if (table.publicKeyContainers[j] == certContainer) {
                    group.leaves.push_back(ObjectKind::kPublicKey);
                }
            }
            groups.push_back(std::move(group));
        }

        const std::u16string& publicContainer = table.publicKeyContainers[i];
        // A container with a certificate is left to the certificate's group, in whichever slot
        // that stands; otherwise its keys would show twice.
        if (!publicContainer.empty() && !Holds(table.certContainers, publicContainer)) {
            ContainerGroup group = Group(listing.publicKeyNames[i], publicContainer);
            // Adds one private key leaf however many the container holds. A second public key of
            // the container forms a group of its own.
            if (Holds(table.privateKeyContainers, publicContainer)) {
                group.leaves.push_back(ObjectKind::kPrivateKey);
            }
            group.leaves.push_back(ObjectKind::kPublicKey);
            groups.push_back(std::move(group));
        }

        const std::u16string& privateContainer = table.privateKeyContainers[i];
        // Only containers with neither a certificate nor a public key are left for this case, so
        // each private key here makes a group with a single leaf.
        if (!privateContainer.empty() && !Holds(table.certContainers, privateContainer) &&
            !Holds(table.publicKeyContainers, privateContainer)) {
            ContainerGroup group = Group(listing.privateKeyNames[i], privateContainer);
            group.leaves.push_back(ObjectKind::kPrivateKey);
            groups.push_back(std::move(group));
        }
    }
    return groups;
}

std::vector<ContainerGroup> ReadContainerGroups(TokenContext& context) {
    TokenListing listing;
    // The result is not looked at: after a partial read the groups show what was listed.
    ReadTokenObjects(context, listing);
    return GroupContainers(TheCertificateTable(), listing);
}

ContainerCounts CountContainer(const CertificateTable& table, std::u16string_view container) {
    return {CountIn(table.certContainers, container), CountIn(table.publicKeyContainers, container),
            CountIn(table.privateKeyContainers, container)};
}

const X509* ContainerCertificate(const CertificateTable& table, std::u16string_view container) {
    for (std::size_t i = 0; i < kCertificateTableSlots; ++i) {
        // A slot whose certificate has no context is passed over, so a later one of the same
        // container can still answer. The pointer belongs to the table.
        if (table.certContainers[i] == container && table.contexts[i]) {
            return table.contexts[i].get();
        }
    }
    return nullptr;
}

void DeleteContainerObject(TokenContext& context, std::u16string_view container, ObjectKind kind) {
    switch (kind) {
    case ObjectKind::kCertificate:
        DeleteCertificate(container, context);
        break;
    case ObjectKind::kPrivateKey:
        DeletePrivateKey(container, context);
        break;
    case ObjectKind::kPublicKey:
        DeletePublicKey(container, context);
        break;
    }
}

namespace {

// The container's objects as the token has them now; `whole` turns false, and stays so, when a listing
// could not see the whole token.
ContainerCounts Recount(TokenContext& context, std::u16string_view container, bool& whole) {
    TokenListing listing;
    // The read stands before `whole` so that it runs even when an earlier one failed; the other
    // way round, && would skip it and the counts would be old.
    whole = ReadTokenObjects(context, listing) && whole;
    return CountContainer(TheCertificateTable(), container);
}

bool AnyLeft(const ContainerCounts& counts, const ObjectKinds& what) {
    // Kinds that were not asked for do not count as left, so they neither keep the deletion going
    // nor make it incomplete.
    return (what.certificates && counts.certificates > 0) || (what.privateKeys && counts.privateKeys > 0) ||
           (what.publicKeys && counts.publicKeys > 0);
}

} // namespace

DeleteReport DeleteContainerObjects(TokenContext& context, std::u16string_view container, ObjectKinds what) {
    DeleteReport report;
    report.before = Recount(context, container, report.readBack);
    ContainerCounts now = report.before;
    // A deletion decides what to take from what it reads: it goes on only while the reads are whole.
    while (report.readBack && AnyLeft(now, what)) {
        // Taken anew each round, so progress is measured against the last round and not against
        // the start.
        const std::size_t before = now.total();
        for (const ContainerPart part : kRemovalOrder) {
            if (part == ContainerPart::kCertificate && what.certificates && now.certificates > 0) {
                DeleteCertificate(container, context);
                // The next step depends on the certificate count only when private keys are to go
                // too; without them, the recount at the end of the round is enough.
                if (what.privateKeys && now.privateKeys > 0) {
                    now = Recount(context, container, report.readBack);
                    if (!report.readBack) {
                        break; // whether the certificate is gone is not known: its key stays
                    }
                }
            } else if (part == ContainerPart::kPrivateKey && what.privateKeys && now.privateKeys > 0 &&
                       (now.certificates == 0 || !what.certificates)) {
                // The private key goes only once no certificate of the container is left.
                DeletePrivateKey(container, context);
                // The public key's turn looks at this count. With one object of each kind and no
                // refusal, the counts fall from 3 to 2 to 1 to 0 within one round.
                now = Recount(context, container, report.readBack);
                if (!report.readBack) {
                    break; // whether the private key is gone is not known: its public key stays
                }
            } else if (part == ContainerPart::kPublicKey && what.publicKeys && now.publicKeys > 0 &&
                       (now.privateKeys == 0 || !what.privateKeys)) {
                // The public key goes only once no private key of the container is left.
                DeletePublicKey(container, context);
            }
        }
        if (!report.readBack) {
            break;
        }
        now = Recount(context, container, report.readBack);
        if (now.total() == before) {
            break; // the token refuses: nothing more will go
        }
    }
    report.after = now;
    // Nothing to delete counts as complete, but a failed read never does, even when its counts
    // show none left.
    report.complete = report.readBack && !AnyLeft(now, what);
    return report;
}
