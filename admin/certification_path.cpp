/*
 * Gathers trusted CAs into an OpenSSL store, verifies a certificate against it with the token's
 * other certificates as helpers, and turns the outcome into named links and an error number.
 * BuildCertificationPath runs the whole sequence: fill the store, initialise the context, set the
 * time, verify, then copy the chain into strings, so the returned path outlives the OpenSSL
 * objects. However it ends, the path has at least one link, the certificate itself. PathErrorKey
 * and PathResultText work from the error number alone.
 */
#include "admin/certification_path.h"

#include "base/openssl_ptr.h"
#include "base/utf.h"
#include "text/lang_text.h"
#include "text/settings.h"
#include "x509/subject_name.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace {

// Far beyond any file of CA certificates; a larger one is not read.
constexpr std::uintmax_t kMaxTrustFileSize = 1 << 20;

using StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
// A stack that only borrows its certificates.
void FreeBareStack(STACK_OF(X509) * stack) {
    // Frees the stack's own memory and leaves its certificates to the caller; sk_X509_pop_free
    // would release those too.
    sk_X509_free(stack);
}
using BareStackPtr = OpenSslPtr<STACK_OF(X509), FreeBareStack>;

// The certificates of one file: every PEM certificate in it, else the whole file as DER.
void AddFileCertificates(X509_STORE& store, const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        return;
    }
    bool found = false;
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    while (bio) {
        // Skips text around the PEM blocks and gives null at the end or at a certificate it cannot
        // decode. A damaged one therefore ends the reading, while those before it stay added.
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            break;
        }
        // The store takes its own reference, so cert may be released at the end of each turn.
        X509_STORE_add_cert(&store, cert.get());
        found = true;
    }
    if (!found) {
        // d2i_X509 moves the pointer it is given, hence a separate one.
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        if (X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))); cert) {
            X509_STORE_add_cert(&store, cert.get());
        }
    }
    ERR_clear_error(); // the reads' end, or a file that is not a certificate
}

void AddFolder(X509_STORE& store, const std::string& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied,
                                           error);
    // The error_code forms keep a missing or unreadable folder from throwing: the loop ends, and
    // what was added so far stays.
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        // When the size cannot be read, file_size returns the largest uintmax_t, which is over the
        // limit, so such a file is passed over.
        if (it->is_regular_file(ignored) && it->file_size(ignored) <= kMaxTrustFileSize) {
            AddFileCertificates(store, it->path());
        }
    }
}

PathLink LinkOf(const X509& cert) {
    PathLink link;
    link.subject = SubjectString(X509_get_subject_name(&cert));
    link.name = CertificateDisplayName(link.subject);
    if (link.name.empty()) {
        link.name = link.subject;
    }
    return link;
}

} // namespace

TrustSources SettingsTrust() {
    TrustSources trust;
    trust.folder = CurrentSettings().trustFolder;
    return trust;
}

CertificationPath BuildCertificationPath(const X509& cert, const std::vector<const X509*>& tokenCertificates,
                                         const TrustSources& trust, std::time_t now) {
    CertificationPath path;
    StorePtr store(X509_STORE_new());
    BareStackPtr untrusted(sk_X509_new_null());
    // Declared last so that it is destroyed first: the context points at the store and the stack
    // without owning them.
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!store || !untrusted || !ctx) {
        path.links.push_back(LinkOf(cert));
        path.error = X509_V_ERR_OUT_OF_MEM;
        return path;
    }
    if (trust.systemStore) {
        X509_STORE_set_default_paths(store.get());
    }
    if (!trust.folder.empty()) {
        AddFolder(*store, trust.folder);
    }
    for (const X509* other : tokenCertificates) {
        if (other != nullptr) {
            // The stack only borrows them, and OpenSSL's verifier takes them as const.
            sk_X509_push(untrusted.get(), const_cast<X509*>(other));
        }
    }
    auto* leaf = const_cast<X509*>(&cert);
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
        path.links.push_back(LinkOf(cert));
        path.error = X509_V_ERR_UNSPECIFIED;
        ERR_clear_error();
        return path;
    }
    // Has to come before X509_verify_cert, which would otherwise judge by the current clock
    // instead of `now`.
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), now);
    const bool verified = X509_verify_cert(ctx.get()) == 1;
    path.error = verified ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
    // trusted() looks only at the error, so a failed verification must not leave X509_V_OK in it.
    if (!verified && path.error == X509_V_OK) {
        path.error = X509_V_ERR_UNSPECIFIED;
    }
    const int failedDepth = verified ? -1 : X509_STORE_CTX_get_error_depth(ctx.get());
    // After a failure the chain may be partial or absent. It still belongs to the context, so its
    // certificates are only read here.
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get()); chain != nullptr) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            path.links.push_back(LinkOf(*sk_X509_value(chain, i)));
        }
    }
    if (path.links.empty()) {
        path.links.push_back(LinkOf(cert));
    }
    if (failedDepth >= 0) {
        // Depth 0 is the certificate itself and 1 its issuer. A depth past the last link is
        // brought back to it: depth 2 with two links marks index 1.
        path.links[std::min<std::size_t>(static_cast<std::size_t>(failedDepth), path.links.size() - 1)]
            .failed = true;
    }
    ERR_clear_error();
    return path;
}

LangKey PathErrorKey(int error) {
    switch (error) {
    case X509_V_OK:
        return LangKey::kPathTrusted;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return LangKey::kPathExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return LangKey::kPathNotYetValid;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return LangKey::kPathUntrustedRoot;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return LangKey::kPathIssuerMissing;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        return LangKey::kPathBadSignature;
    default:
        return LangKey::kPathOtherError;
    }
}

std::u16string PathResultText(int error) {
    std::u16string text = LangText(PathErrorKey(error));
    if (const std::size_t at = text.find(u"%1"); at != std::u16string::npos) {
        text.replace(at, 2, Utf8ToUtf16Bytewise(std::to_string(error)));
    }
    return text;
}
