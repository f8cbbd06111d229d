// The certification path of a certificate: the chain OpenSSL's verifier builds from it to a CA the
// machine trusts, and the verifier's answer in the user's language.
//
// The chain's intermediates may come from the token's other certificates, which are never trusted
// themselves; the trusted CAs are the system's store (OpenSSL's default paths) and a folder the
// settings may name (trust_folder). Nothing is fetched: no issuer from the certificate's addresses, no
// revocation list, no OCSP answer. Revocation is therefore not checked.
#pragma once

#include "text/lang_keys.h"

#include <ctime>
#include <openssl/x509.h>
#include <string>
#include <vector>

struct TrustSources {
    bool systemStore = true;
    // A folder of CA certificates: every regular file directly in it holding PEM certificates (one or
    // more) or one DER certificate; other files are passed over. Empty: none.
    std::string folder;
};

// The system's store and the settings' trust_folder.
TrustSources SettingsTrust();

struct PathLink {
    std::u16string name;    // the subject's common name, else the whole subject
    std::u16string subject; // the whole subject
    bool failed = false;    // the verification stopped at this link
};

struct CertificationPath {
    // The certificate first, then its issuers as far as they were found.
    std::vector<PathLink> links;
    int error = X509_V_OK; // the verifier's answer (X509_V_ERR_...)
    bool trusted() const { return error == X509_V_OK; }
};

// Builds and verifies the path of `cert` at `now`, with `tokenCertificates` as untrusted
// intermediates (nulls are passed over).
CertificationPath BuildCertificationPath(const X509& cert, const std::vector<const X509*>& tokenCertificates,
                                         const TrustSources& trust, std::time_t now);

// The text of the verifier's answer: its own key for the answers a user meets (a link expired or not
// yet valid, a root not trusted, an issuer missing, a bad signature), one text with the number for
// the rest.
LangKey PathErrorKey(int error);
std::u16string PathResultText(int error);
