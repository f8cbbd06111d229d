/*
 * Turns the contents of a ".cer" file into DER, checks that it decodes as an X.509 certificate,
 * and hands it to the token key that takes it. The file is checked in full before the token is
 * touched. Two routes to the token are then used: a raw PKCS#11 search on the caller's session
 * yields container names, and a separate TokenProvider opens those containers and attaches the
 * certificate. The search only supplies names; whether a key matches is left to AttachCertificate,
 * whose code decides between stopping and trying the next key.
 */
#include "csp/install_certificate.h"

#include "base/regular_file.h"
#include "csp/provider.h"
#include "p11/limits.h"
#include "text/base64.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <openssl/x509.h>
#include <optional>
#include <string>

namespace {

constexpr std::string_view kBeginLine = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndLine = "-----END CERTIFICATE-----";
// The search reads at most this many public keys, like the page's listing.
constexpr CK_ULONG kMaxKeys = 30;

// The whole file, or false when it is no regular file, cannot be read, or is larger than the limit.
bool ReadWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
    const FileReadResult read = ReadRegularFile(path.native(), kInstallMaxFileSize);
    if (!read.ok()) {
        return false;
    }
    out.assign(read.bytes.begin(), read.bytes.end());
    return true;
}

// The container name of a public-key object, up to its first 0 byte; false when unreadable.
bool ContainerName(TokenContext& context, CK_OBJECT_HANDLE object, std::string& out) {
    // Asks for the length first, with a null pValue, then for the bytes. The length is held to
    // p11::kLargestAttribute before it sizes a buffer, and the extra zero byte ends the string
    // when the token's value has no terminator.
    CK_FUNCTION_LIST& f = *context.functionList;
    CK_ATTRIBUTE a{CKA_IXA_CONTAINER_NAME, nullptr, 0};
    if (f.C_GetAttributeValue(context.session, object, &a, 1) != CKR_OK ||
        a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > p11::kLargestAttribute) {
        return false;
    }
    std::string value(a.ulValueLen + 1, '\0');
    a.pValue = value.data();
    f.C_GetAttributeValue(context.session, object, &a, 1);
    out.assign(value.c_str());
    return true;
}

} // namespace

// The length test comes first because substr would throw on a name shorter than four bytes.
// "a.CER" and a bare ".cer" pass, "a.crt" does not.
bool HasCerExtension(std::string_view name) {
    if (name.size() < 4 || name.find('.') == std::string_view::npos) {
        return false;
    }
    const std::string_view tail = name.substr(name.size() - 4);
    constexpr std::string_view kExtension = ".cer";
    // tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
    // cast.
    return std::equal(tail.begin(), tail.end(), kExtension.begin(), kExtension.end(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::vector<std::uint8_t> CertificateBytes(std::span<const std::uint8_t> contents) {
    // DER normally holds 0 bytes, so only the PEM search stops at the first one; the DER return
    // below copies the contents whole.
    const auto zero = std::find(contents.begin(), contents.end(), std::uint8_t{0});
    const std::string_view text(reinterpret_cast<const char*>(contents.data()),
                                static_cast<std::size_t>(zero - contents.begin()));
    const std::size_t end = text.find(kEndLine);
    // An END line at the very start is no PEM block around anything: the bytes are DER.
    if (end == std::string_view::npos || end == 0) {
        return {contents.begin(), contents.end()};
    }
    // Searching backwards from the first END line picks the BEGIN nearest before it, so a file
    // with several blocks gives its first certificate. Without a BEGIN line, everything from the
    // start of the text up to END is decoded.
    const std::size_t begin = text.rfind(kBeginLine, end);
    const std::size_t from = begin == std::string_view::npos ? 0 : begin + kBeginLine.size();
    std::string base64;
    for (const char c : text.substr(from, end - from)) {
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') {
            base64 += c;
        }
    }
    const std::string der = Base64Decode(base64);
    return {der.begin(), der.end()};
}

// The decoded X509 serves only as a test; the caller gets the bytes themselves. d2i_X509 advances
// the pointer it is given, so it works on the copy `p`, and X509_free accepts the null of a failed
// decode.
std::optional<std::vector<std::uint8_t>> CertificateOfFile(std::span<const std::uint8_t> contents) {
    std::vector<std::uint8_t> der = CertificateBytes(contents);
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    X509_free(cert);
    if (cert == nullptr) {
        return std::nullopt;
    }
    return der;
}

std::uint8_t InstallCertificateFile(const std::filesystem::path& path, TokenContext& context, CK_RV* refusal,
                                    bool* unchanged) try {
    // Cleared before the first return, so that a refused file never leaves the caller's old value
    // standing.
    if (unchanged != nullptr) {
        *unchanged = false;
    }
    if (!HasCerExtension(path.native())) {
        return kInstallNotCerFile;
    }
    std::vector<std::uint8_t> contents;
    if (!ReadWholeFile(path, contents)) {
        return kInstallUnreadable;
    }
    const std::optional<std::vector<std::uint8_t>> certificate = CertificateOfFile(contents);
    if (!certificate) {
        return kInstallNotCertificate;
    }
    const std::vector<std::uint8_t>& der = *certificate;
    // Without a function list no search can start, so this shares the code of a failed
    // C_FindObjectsInit.
    if (context.functionList == nullptr) {
        return kInstallSearchInitFailed;
    }

    CK_FUNCTION_LIST& f = *context.functionList;
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_BBOOL yes = CK_TRUE;
    // CKA_TOKEN true keeps session objects out: only public keys stored on the token name
    // containers here.
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_TOKEN, &yes, sizeof yes}};
    if (f.C_FindObjectsInit(context.session, search, 2) != CKR_OK) {
        return kInstallSearchInitFailed;
    }
    CK_OBJECT_HANDLE keys[kMaxKeys] = {};
    CK_ULONG count = 0;
    const CK_RV found = f.C_FindObjects(context.session, keys, kMaxKeys, &count);
    // Ends the search before its result is looked at: a search left active would make the
    // session's next C_FindObjectsInit fail with CKR_OPERATION_ACTIVE.
    f.C_FindObjectsFinal(context.session);
    if (found != CKR_OK) {
        return kInstallSearchFailed;
    }

    TokenProvider provider;
    // Two public keys can carry the same container name, one per key spec. Both specs are tried on
    // the first visit, so a repeated name is skipped.
    std::vector<std::string> tried;
    for (CK_ULONG i = 0; i < std::min(count, kMaxKeys) && keys[i] != 0; ++i) {
        std::string name;
        if (!ContainerName(context, keys[i], name) ||
            std::find(tried.begin(), tried.end(), name) != tried.end()) {
            continue;
        }
        tried.push_back(name);
        KeyContainer container;
        if (provider.Open() != kCspOk || provider.OpenContainer(name, container) != kCspOk) {
            continue;
        }
        for (const KeySpec spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
            ContainerKey key;
            if (provider.GetKey(container, spec, key) != kCspOk) {
                continue;
            }
            // A code from CKR_VENDOR_DEFINED (0x80000000) up, such as the provider's 0x8C50…
            // refusals, lets the loop go on to the next key; a lower one ends the search.
            const CspResult attached = provider.AttachCertificate(key, der, unchanged);
            if (attached == kCspOk) {
                return kInstallAccepted;
            }
            // The provider asks the token only once the certificate is the key's: a CK_RV here is the
            // token refusing this certificate's own key, and no other key would take it.
            if (attached < CKR_VENDOR_DEFINED) {
                if (refusal != nullptr) {
                    *refusal = attached;
                }
                return kInstallTokenRefused;
            }
        }
    }
    // Also the answer when the token has no public keys or none of the containers could be opened.
    return kInstallNoKeyAccepted;
} catch (...) {
    // Only memory can fail here; the token has not taken the certificate.
    return kInstallNoKeyAccepted;
}
