// Whether a certificate of the token can be used: its validity against a given moment, and whether its
// key container holds its private key. The viewer's status line, the tree's mark on an expired group and
// ixa-admin list/show-cert all come from here, so the front ends never disagree.
#pragma once

#include "text/lang_keys.h"
#include "token/certificates.h"
#include "token/container_objects.h"

#include <ctime>
#include <openssl/x509.h>
#include <string>
#include <string_view>
#include <vector>

enum class ValidityState { kValid, kExpiring, kExpired, kNotYetValid };

// A certificate whose end is this many days away or fewer is said to expire soon.
inline constexpr int kExpiringDays = 30;

struct ValidityStatus {
    ValidityState state = ValidityState::kValid;
    // kExpiring: the days left, counted up (a second left is one day), 1 to kExpiringDays.
    int daysLeft = 0;
    // The date the state speaks of: the start of the validity for kNotYetValid, its end otherwise.
    std::time_t date = 0;
};

// The state at `now`. Both ends of the validity belong to it, as for the verifier: a certificate is
// expired after its last second, and not yet valid before its first. A time the certificate does not
// hold readably counts as the widest (1970, or never ending).
ValidityStatus CertificateValidity(const X509& cert, std::time_t now);
// The same from the times a listing read, without decoding the certificate.
ValidityStatus CertificateValidity(const ListedCertificate& cert, std::time_t now);
// The same between two moments, both belonging to the validity.
ValidityStatus CertificateValidity(std::time_t from, std::time_t to, std::time_t now);

// A stable word for scripts: "valid", "expiring", "expired", "not-yet-valid".
const char* ValidityWord(ValidityState state);
LangKey ValidityKey(ValidityState state);

// The status as a sentence in the program's language, with `dateText` (the front end's form of
// status.date) or the days left in its place.
std::u16string ValidityText(const ValidityStatus& status, std::u16string_view dateText);

// Whether the container `container` (as the tree names containers: token/certificates.h) holds a
// private key of `cert`. The rule of admin/container_check.h: a key belongs to a certificate when their
// moduli are equal, and a modulus the token does not show (or a key that is not RSA) does not tell
// them apart.
bool HoldsPrivateKey(const std::vector<ContainerObject>& objects, std::u16string_view container,
                     const X509& cert);
