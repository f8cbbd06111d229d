// The token's objects grouped into key containers, as the certificates page draws them and ixa-admin
// lists them, and the deletion of a container's objects in the one order both front ends use.
//
// Every function takes a context with an open session on which the user is logged in, and reads into
// or from the process's one certificate table (token/certificates.h).
#pragma once

#include "token/certificates.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum class ObjectKind { kCertificate, kPrivateKey, kPublicKey };

// One group of the tree: a certificate's container, or a container holding keys but no certificate.
struct ContainerGroup {
    // GroupName of the certificate's display name or the key's label.
    std::u16string name;
    std::u16string container;
    bool hasCertificate = false;
    // The group's certificate, owned by the certificate table and decoded when asked; null for a group
    // without one or whose value has no certificate's frame.
    const ListedCertificate* certificate = nullptr;
    // The objects under the container, in the order the tree shows them.
    std::vector<ObjectKind> leaves;

    std::size_t Count(ObjectKind kind) const;
};

// The name a group is shown under, in the window and in ixa-admin alike: the certificate's display name
// or the key's label, else the container's name, so the group can still be seen and chosen. "Else" is a
// name that is empty or blank (a certificate without a CN or that did not decode, a key without a
// label) or one of the texts that stand for a label without a value (kLabelNull, kLabelNotString).
std::u16string GroupName(std::u16string_view name, std::u16string_view container);

// The names each listing found, place for place with the table's columns.
struct TokenListing {
    ObjectNames certificateNames;
    ObjectNames publicKeyNames;
    ObjectNames privateKeyNames;
};

// Empties the certificate table and reads the token's certificates, public keys and private keys into it.
// True when every listing was whole (see ListCertificates).
bool ReadTokenObjects(TokenContext& context, TokenListing& listing);

// The groups of the table, in the tree's order: place by place, a certificate's group before a public
// key's before a private key's. A container appears once, in the group of its certificate if it has
// one, else of its public key, else of its private key.
std::vector<ContainerGroup> GroupContainers(const CertificateTable& table, const TokenListing& listing);

// ReadTokenObjects, then GroupContainers.
std::vector<ContainerGroup> ReadContainerGroups(TokenContext& context);

// How many objects of each class the table holds for `container`.
struct ContainerCounts {
    std::size_t certificates = 0;
    std::size_t publicKeys = 0;
    std::size_t privateKeys = 0;
    std::size_t total() const { return certificates + publicKeys + privateKeys; }
};
ContainerCounts CountContainer(const CertificateTable& table, std::u16string_view container);

// The certificate of a container: the first place of the table that holds a readable one, or null.
const X509* ContainerCertificate(const CertificateTable& table, std::u16string_view container);

// Which classes of objects a deletion takes.
struct ObjectKinds {
    bool certificates = true;
    bool privateKeys = true;
    bool publicKeys = true;
};

struct DeleteReport {
    ContainerCounts before;
    ContainerCounts after;
    // True when no object of the classes asked for is left in the container.
    bool complete = false;
    // False when the token could not be read back whole, before or after a deletion: the counts are
    // then what could be read, and the deletion stopped there.
    bool readBack = true;
};

// Deletes the objects of `what` in `container`, in kRemovalOrder (token/container_objects.h), the one rule
// of deletion:
//   1. the certificate, which is useless without its private key and must never outlive it;
//   2. the private key, and only once no certificate of the container is left;
//   3. the public key, and only once no private key of the container is left.
// A token that refuses a call half-way (or a crash between calls) therefore never leaves a private key
// without its public key, nor a certificate whose private key is gone. Only a deletion that asks for
// one class without the one before it takes it next to that one: that is what was asked.
// Each token call takes one object, so the round is repeated while it makes progress, which empties a
// container holding several objects of a class. The table holds the token's objects afterwards.
DeleteReport DeleteContainerObjects(TokenContext& context, std::u16string_view container, ObjectKinds what);

// Deletes the first object of `kind` in `container`: one leaf of the tree.
void DeleteContainerObject(TokenContext& context, std::u16string_view container, ObjectKind kind);
