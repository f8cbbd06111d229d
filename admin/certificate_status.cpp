/*
 * Compares a certificate's validity times with a given moment, puts the outcome into a script word
 * or a translated sentence, and separately looks for the certificate's private key among a token's
 * objects. The two overloads that take a certificate only gather its start and end; the overload
 * on plain times decides the state. ValidityText works from that status, choosing its wording by
 * state and filling in daysLeft or the caller's date text. Nothing is kept between calls.
 */
#include "admin/certificate_status.h"

#include "base/utf.h"
#include "text/lang_text.h"

#include <algorithm>
#include <limits>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

namespace {

constexpr std::time_t kDay = 24 * 60 * 60;

// `fallback` when the time cannot be read.
std::time_t TimeOf(const ASN1_TIME* time, std::time_t fallback) {
    std::tm tm{};
    // ASN1_TIME_to_tm reads a null pointer as the current time, so null is tested first; otherwise
    // a missing time would count as now instead of as the fallback.
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
        return fallback;
    }
    // The fields are in UTC, so timegm is needed; mktime would shift them by the local time zone.
    return timegm(&tm);
}

std::vector<std::uint8_t> RsaModulus(const X509& cert) {
    const EVP_PKEY* key = X509_get0_pubkey(&cert);
    BIGNUM* n = nullptr;
    // A key without an "n" parameter, such as an EC key, fails here and gives an empty modulus. As
    // n is null on entry, OpenSSL allocates the number and it has to be freed below.
    if (key == nullptr || EVP_PKEY_get_bn_param(key, "n", &n) != 1) {
        return {};
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, bytes.data());
    BN_free(n);
    return bytes;
}

void Replace(std::u16string& text, std::u16string_view mark, std::u16string_view by) {
    if (const std::size_t at = text.find(mark); at != std::u16string::npos) {
        text.replace(at, mark.size(), by);
    }
}

} // namespace

ValidityStatus CertificateValidity(const X509& cert, std::time_t now) {
    return CertificateValidity(TimeOf(X509_get0_notBefore(&cert), 0),
                               TimeOf(X509_get0_notAfter(&cert), std::numeric_limits<std::time_t>::max()), now);
}

ValidityStatus CertificateValidity(const ListedCertificate& cert, std::time_t now) {
    return CertificateValidity(static_cast<std::time_t>(cert.notBefore().value_or(0)),
                               static_cast<std::time_t>(
                                   cert.notAfter().value_or(std::numeric_limits<std::time_t>::max())),
                               now);
}

ValidityStatus CertificateValidity(std::time_t from, std::time_t to, std::time_t now) {
    if (now < from) {
        return {ValidityState::kNotYetValid, 0, from};
    }
    if (now > to) {
        return {ValidityState::kExpired, 0, to};
    }
    const std::time_t left = to - now;
    // At 30 days the limit is 2592000 seconds: exactly that much left gives 30, and one second
    // more is kValid. 86401 seconds left give 2 days; 0 seconds would give 0 without the max.
    if (left <= kExpiringDays * kDay) {
        // Whole days counted up, and its last second still one day.
        return {ValidityState::kExpiring,
                static_cast<int>(std::max<std::time_t>(1, (left + kDay - 1) / kDay)), to};
    }
    return {ValidityState::kValid, 0, to};
}

const char* ValidityWord(ValidityState state) {
    switch (state) {
    case ValidityState::kExpiring:
        return "expiring";
    case ValidityState::kExpired:
        return "expired";
    case ValidityState::kNotYetValid:
        return "not-yet-valid";
    case ValidityState::kValid:
        break;
    }
    return "valid";
}

LangKey ValidityKey(ValidityState state) {
    switch (state) {
    case ValidityState::kExpiring:
        return LangKey::kStatusExpiring;
    case ValidityState::kExpired:
        return LangKey::kStatusExpired;
    case ValidityState::kNotYetValid:
        return LangKey::kStatusNotYetValid;
    case ValidityState::kValid:
        break;
    }
    return LangKey::kStatusValid;
}

std::u16string ValidityText(const ValidityStatus& status, std::u16string_view dateText) {
    std::u16string text = LangText(ValidityKey(status.state));
    if (status.state == ValidityState::kExpiring) {
        Replace(text, u"%1", Utf8ToUtf16Bytewise(std::to_string(status.daysLeft)));
    } else {
        Replace(text, u"%1", dateText);
    }
    return text;
}

bool HoldsPrivateKey(const std::vector<ContainerObject>& objects, std::u16string_view container,
                     const X509& cert) {
    const std::vector<std::uint8_t> modulus = RsaModulus(cert);
    for (const ContainerObject& object : objects) {
        // An object without a name is passed over even when `container` is empty.
        if (object.part != ContainerPart::kPrivateKey || !object.named ||
            Utf8ToUtf16Bytewise(object.container) != container) {
            continue;
        }
        if (modulus.empty() || object.modulus.empty() || SameKeyNumber(modulus, object.modulus)) {
            return true;
        }
    }
    return false;
}
