#include "csp/pfx_import.h"

#include "base/openssl_ptr.h"
#include "base/regular_file.h"
#include "base/utf.h"
#include "csp/provider.h"

#include <cstdio>
#include <memory>
#include <new>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <vector>

namespace {

// A library context of our own with the legacy algorithms loaded (RC2-40 and 3DES, which Windows and
// older tools still use for PKCS#12), made this thread's default while it lives: PKCS#12 decoding
// takes its algorithms from the default context. Objects made under it must go before it does.
class LegacyCryptoScope {
public:
    LegacyCryptoScope() {
        ctx_ = OSSL_LIB_CTX_new();
        if (ctx_ == nullptr) {
            return;
        }
        default_ = OSSL_PROVIDER_load(ctx_, "default");
        // Without it modern files still import; legacy ones then fail to parse.
        legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
        previous_ = OSSL_LIB_CTX_set0_default(ctx_);
    }
    ~LegacyCryptoScope() {
        if (previous_ != nullptr) {
            OSSL_LIB_CTX_set0_default(previous_);
        }
        if (legacy_ != nullptr) {
            OSSL_PROVIDER_unload(legacy_);
        }
        if (default_ != nullptr) {
            OSSL_PROVIDER_unload(default_);
        }
        OSSL_LIB_CTX_free(ctx_);
    }
    LegacyCryptoScope(const LegacyCryptoScope&) = delete;
    LegacyCryptoScope& operator=(const LegacyCryptoScope&) = delete;

    bool ready() const { return default_ != nullptr && previous_ != nullptr; }

private:
    OSSL_LIB_CTX* ctx_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
    OSSL_LIB_CTX* previous_ = nullptr;
};

// One component of the key into a wiped buffer; left empty when the key lacks it.
void KeyComponent(const EVP_PKEY* key, const char* name, SecureBytes& out) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
        return;
    }
    out = SecureBytes(std::string(static_cast<std::size_t>(BN_num_bytes(bn)), '\0'));
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_clear_free(bn);
}

// Whether the error queue holds the PKCS#12 integrity failure a wrong password causes.
bool MacVerifyFailed() {
    bool failed = false;
    while (const unsigned long e = ERR_get_error()) {
        failed =
            failed || (ERR_GET_LIB(e) == ERR_LIB_PKCS12 && ERR_GET_REASON(e) == PKCS12_R_MAC_VERIFY_FAILURE);
    }
    return failed;
}

std::string CommonName(X509* cert) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) {
        return {};
    }
    unsigned char* utf8 = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0) {
        return {};
    }
    std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return name;
}

} // namespace

std::uint32_t ReadPfx(std::span<const std::uint8_t> data, std::u16string_view password, PfxContents& out,
                      const char*& step) {
    step = "open the PFX contents";
    SecureBytes pass;
    // Straight into the wiped buffer; a lone surrogate would be a different password.
    if (!AppendUtf8(password, pass, LoneSurrogate::kRefuse)) {
        return kPfxBadPassword;
    }
    ERR_clear_error();
    LegacyCryptoScope crypto;
    if (!crypto.ready()) {
        return kPfxInternal;
    }
    const unsigned char* p = data.data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
    if (!p12) {
        ERR_clear_error();
        return kPfxUnreadable;
    }
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawOthers = nullptr;
    // The password goes as UTF-8; the PKCS#12 code makes the BMPString the format derives keys from.
    const bool parsed = PKCS12_parse(p12.get(), pass.c_str(), &rawKey, &rawCert, &rawOthers) == 1;
    EvpPkeyPtr key(rawKey);
    X509Ptr cert(rawCert);
    X509StackPtr others(rawOthers);
    if (!parsed) {
        return MacVerifyFailed() ? kPfxWrongPassword : kPfxUnreadable;
    }

    step = "find the private key in the PFX file";
    if (!key) {
        return kPfxNoKey;
    }
    step = "take the key: only RSA keys can go to the token";
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        return kPfxNotRsa;
    }

    // The key's certificate is the one holding its public key, wherever it stands in the file; CA
    // certificates hold other keys and are passed over.
    step = "find the certificate of the private key";
    std::vector<X509*> candidates;
    if (cert) {
        candidates.push_back(cert.get());
    }
    for (int i = 0; others && i < sk_X509_num(others.get()); ++i) {
        candidates.push_back(sk_X509_value(others.get(), i));
    }
    X509* chosen = nullptr;
    for (X509* candidate : candidates) {
        const EVP_PKEY* pub = X509_get0_pubkey(candidate);
        if (pub != nullptr && EVP_PKEY_eq(pub, key.get()) == 1) {
            chosen = candidate;
            break;
        }
    }
    ERR_clear_error();
    if (chosen == nullptr) {
        return kPfxNoMatchingCertificate;
    }

    step = "read the PFX's key and certificate";
    unsigned char* der = nullptr;
    const int length = i2d_X509(chosen, &der);
    if (length <= 0) {
        return kPfxInternal;
    }
    out.certificate.assign(der, der + length);
    OPENSSL_free(der);

    int aliasLength = 0;
    if (const unsigned char* alias = X509_alias_get0(chosen, &aliasLength);
        alias != nullptr && aliasLength > 0) {
        out.label.assign(reinterpret_cast<const char*>(alias), static_cast<std::size_t>(aliasLength));
    } else {
        out.label = CommonName(chosen);
    }

    KeyComponent(key.get(), OSSL_PKEY_PARAM_RSA_N, out.key.modulus);
    KeyComponent(key.get(), OSSL_PKEY_PARAM_RSA_E, out.key.publicExponent);
    KeyComponent(key.get(), OSSL_PKEY_PARAM_RSA_D, out.key.privateExponent);
    KeyComponent(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, out.key.prime1);
    KeyComponent(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, out.key.prime2);
    KeyComponent(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, out.key.exponent1);
    KeyComponent(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, out.key.exponent2);
    KeyComponent(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, out.key.coefficient);
    ERR_clear_error();
    return 0;
}

namespace {

bool Fail(std::string& errorText, std::uint32_t& errorCode, const char* step, std::uint32_t code) {
    char line[200];
    std::snprintf(line, sizeof line, "Failed to %s! errCode= 0x%08x", step, static_cast<unsigned>(code));
    errorText = line;
    errorCode = code;
    return false;
}

// The provider's answers are CK_RVs or our refusals; all of them fit in 32 bits.
std::uint32_t Code(CspResult result) {
    return static_cast<std::uint32_t>(result);
}

bool ImportToToken(std::string& errorText, std::uint32_t& errorCode, std::u16string_view pin,
                   const PfxContents& contents) {
    TokenProvider provider;
    if (const CspResult r = provider.Open(); r != kCspOk) {
        return Fail(errorText, errorCode, "open the token provider", Code(r));
    }
    if (const CspResult r = provider.PresentPin(pin); r != kCspOk) {
        return Fail(errorText, errorCode, "present the PIN to the token", Code(r));
    }
    KeyContainer container;
    if (const CspResult r = provider.OpenNewContainer(container); r != kCspOk) {
        return Fail(errorText, errorCode, "open a new key container", Code(r));
    }
    const std::string& label = contents.label.empty() ? container.name : contents.label;
    ContainerKey key;
    if (const CspResult r = provider.ImportRsaKey(container, contents.key, label, key); r != kCspOk) {
        return Fail(errorText, errorCode, "import the key", Code(r));
    }
    if (const CspResult r = provider.AttachCertificate(key, contents.certificate); r != kCspOk) {
        // A key without its certificate is of no use to anyone: take it off again.
        provider.DestroyKey(key);
        return Fail(errorText, errorCode, "attach the certificate to the key", Code(r));
    }
    return true;
}

} // namespace

bool ImportPfxToToken(std::string& errorText, std::uint32_t& errorCode, std::u16string_view pin,
                      const std::filesystem::path& path, std::u16string_view password) try {
    // The guarded reader: a FIFO, a device or a folder is refused at once, and a file above the limit
    // is never read.
    const FileReadResult read = ReadRegularFile(path.native(), kPfxMaxFileSize);
    if (!read.ok()) {
        const bool opened = read.status != FileReadResult::Status::Missing &&
                            read.status != FileReadResult::Status::Failed;
        std::fputs(read.status == FileReadResult::Status::TooLarge ? "File error: larger than 16 MiB\n"
                   : opened                                       ? "Reading error\n"
                                                                  : "File error\n",
                   stderr);
        return false;
    }
    const std::vector<std::uint8_t> data(read.bytes.begin(), read.bytes.end());
    if (data.empty()) {
        std::fputs("Close system cert store\n", stdout);
        std::fputs("destroy key\n", stdout);
        return false;
    }

    PfxContents contents;
    const char* step = "";
    if (const std::uint32_t code = ReadPfx(data, password, contents, step); code != 0) {
        return Fail(errorText, errorCode, step, code);
    }
    if (!ImportToToken(errorText, errorCode, pin, contents)) {
        return false;
    }
    std::fputs("Close system cert store\n", stdout);
    std::fputs("destroy key\n", stdout);
    return true;
} catch (...) {
    // Only memory runs out here; writing the line may fail the same way, and then it stays unwritten.
    try {
        return Fail(errorText, errorCode, "import the PFX file", kPfxInternal);
    } catch (...) {
        errorCode = kPfxInternal;
        return false;
    }
}
