#include "csp/pfx_import.h"

#include "base/openssl_ptr.h"
#include "base/regular_file.h"
#include "base/utf.h"
#include "csp/provider.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <optional>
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

inline void FreeSafeBags(STACK_OF(PKCS12_SAFEBAG) * bags) {
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}
inline void FreePkcs7Stack(STACK_OF(PKCS7) * parts) {
    sk_PKCS7_pop_free(parts, PKCS7_free);
}
using SafeBagsPtr = OpenSslPtr<STACK_OF(PKCS12_SAFEBAG), FreeSafeBags>;
using Pkcs7StackPtr = OpenSslPtr<STACK_OF(PKCS7), FreePkcs7Stack>;
using Pkcs8Ptr = OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using PbeParamPtr = OpenSslPtr<PBEPARAM, PBEPARAM_free>;
using Pbe2ParamPtr = OpenSslPtr<PBE2PARAM, PBE2PARAM_free>;
using Pbkdf2ParamPtr = OpenSslPtr<PBKDF2PARAM, PBKDF2PARAM_free>;
using ScryptParamsPtr = OpenSslPtr<SCRYPT_PARAMS, SCRYPT_PARAMS_free>;

constexpr const char* kTooManyIterations =
    "open the PFX contents: a key derivation asks for too many iterations";

// The derivation work the file asks for, added up count by count before each derivation runs.
class DerivationBudget {
public:
    // 0, or kPfxIterationsTooHigh when this count or the sum so far is above its limit.
    std::uint32_t Add(std::uint64_t iterations) {
        if (iterations > kPfxMaxIterations || iterations > kPfxMaxTotalIterations - total_) {
            return kPfxIterationsTooHigh;
        }
        total_ += iterations;
        return 0;
    }

private:
    std::uint64_t total_ = 0;
};

// A count as the derivation will run it: an absent count is 1 (OpenSSL's default), a count below 1 runs
// one round, and one too large for 64 bits is simply too large.
std::uint64_t Count(const ASN1_INTEGER* value) {
    if (value == nullptr || ASN1_STRING_type(value) == V_ASN1_NEG_INTEGER) {
        return 1;
    }
    std::uint64_t n = 0;
    if (ASN1_INTEGER_get_uint64(&n, value) != 1) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return std::max<std::uint64_t>(n, 1);
}

// a·b, saturating.
std::uint64_t Times(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b
               ? std::numeric_limits<std::uint64_t>::max()
               : a * b;
}

// The iterations of a password-based encryption, read from its parameters without deriving anything:
// the PKCS#12 and PKCS#5 v1.5 schemes (PBEParameter), and PBES2 with PBKDF2 or scrypt. Parameters
// that do not decode, and schemes OpenSSL would not run, leave the file unreadable.
std::optional<std::uint64_t> PbeIterations(const X509_ALGOR* algorithm) {
    if (algorithm == nullptr || algorithm->algorithm == nullptr) {
        return std::nullopt;
    }
    const int nid = OBJ_obj2nid(algorithm->algorithm);
    if (nid == NID_pbes2) {
        const Pbe2ParamPtr pbe2(static_cast<PBE2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
        if (!pbe2 || pbe2->keyfunc == nullptr || pbe2->keyfunc->algorithm == nullptr) {
            return std::nullopt;
        }
        const ASN1_TYPE* kdfParameter = pbe2->keyfunc->parameter;
        switch (OBJ_obj2nid(pbe2->keyfunc->algorithm)) {
        case NID_id_pbkdf2: {
            const Pbkdf2ParamPtr kdf(static_cast<PBKDF2PARAM*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdfParameter)));
            if (!kdf) {
                return std::nullopt;
            }
            return Count(kdf->iter);
        }
        case NID_id_scrypt: {
            const ScryptParamsPtr kdf(static_cast<SCRYPT_PARAMS*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdfParameter)));
            if (!kdf) {
                return std::nullopt;
            }
            return Times(Times(Count(kdf->costParameter), Count(kdf->blockSize)),
                         Count(kdf->parallelizationParameter));
        }
        default:
            return std::nullopt;
        }
    }
    if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) != 1) {
        return std::nullopt;
    }
    const PbeParamPtr pbe(
        static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter)));
    if (!pbe) {
        return std::nullopt;
    }
    return Count(pbe->iter);
}

std::uint32_t AddPbe(DerivationBudget& budget, const X509_ALGOR* algorithm) {
    const std::optional<std::uint64_t> iterations = PbeIterations(algorithm);
    return iterations ? budget.Add(*iterations) : kPfxUnreadable;
}

// The encryption of an encrypted private key, and of an encrypted part of the file; null when absent.
const X509_ALGOR* ShroudedKeyAlgorithm(const PKCS12_SAFEBAG* bag) {
    const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
    if (sig == nullptr) {
        return nullptr;
    }
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(sig, &algorithm, nullptr);
    return algorithm;
}

const X509_ALGOR* EncryptedPartAlgorithm(const PKCS7* part) {
    const PKCS7_ENCRYPT* encrypted = part->d.encrypted;
    return encrypted == nullptr || encrypted->enc_data == nullptr ? nullptr : encrypted->enc_data->algorithm;
}

// The encrypted private keys among the bags, nested bags included, into the budget.
std::uint32_t AddShroudedKeys(DerivationBudget& budget, const STACK_OF(PKCS12_SAFEBAG) * bags) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        std::uint32_t code = 0;
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_pkcs8ShroudedKeyBag:
            code = AddPbe(budget, ShroudedKeyAlgorithm(bag));
            break;
        case NID_safeContentsBag:
            code = AddShroudedKeys(budget, PKCS12_SAFEBAG_get0_safes(bag));
            break;
        default:
            break;
        }
        if (code != 0) {
            return code;
        }
    }
    return 0;
}

// One certificate of the file with the name its bag gives it.
struct FileCertificate {
    X509Ptr cert;
    std::string alias; // UTF-8; empty when the bag names none
};

// What the bags hold: the first private key, and every X.509 certificate in file order.
struct FileContents {
    EvpPkeyPtr key;
    std::vector<FileCertificate> certificates;
};

// Reads the bags as the PKCS#12 parser of OpenSSL does: the first private key is taken and later ones
// are passed over unopened; an encrypted key is opened only once its count is within the budget.
std::uint32_t ReadBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, DerivationBudget& budget,
                       bool counted, FileContents& out) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
        case NID_pkcs8ShroudedKeyBag: {
            if (out.key) {
                break;
            }
            Pkcs8Ptr info;
            if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
                const PKCS8_PRIV_KEY_INFO* plain = PKCS12_SAFEBAG_get0_p8inf(bag);
                if (plain == nullptr) {
                    return kPfxUnreadable;
                }
                out.key.reset(EVP_PKCS82PKEY(plain));
            } else {
                if (!counted) {
                    if (const std::uint32_t code = AddPbe(budget, ShroudedKeyAlgorithm(bag)); code != 0) {
                        return code;
                    }
                }
                info.reset(PKCS12_decrypt_skey_ex(bag, pass, -1, nullptr, nullptr));
                if (!info) {
                    return kPfxUnreadable;
                }
                out.key.reset(EVP_PKCS82PKEY(info.get()));
            }
            if (!out.key) {
                return kPfxUnreadable;
            }
            break;
        }
        case NID_certBag: {
            if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
                break;
            }
            FileCertificate entry;
            entry.cert.reset(PKCS12_SAFEBAG_get1_cert(bag));
            if (!entry.cert) {
                return kPfxUnreadable;
            }
            if (const ASN1_TYPE* name = PKCS12_SAFEBAG_get0_attr(bag, NID_friendlyName);
                name != nullptr && name->type == V_ASN1_BMPSTRING) {
                unsigned char* utf8 = nullptr;
                const int length = ASN1_STRING_to_UTF8(&utf8, name->value.bmpstring);
                if (length > 0) {
                    entry.alias.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
                }
                OPENSSL_free(utf8);
            }
            out.certificates.push_back(std::move(entry));
            break;
        }
        case NID_safeContentsBag:
            if (const std::uint32_t code =
                    ReadBags(PKCS12_SAFEBAG_get0_safes(bag), pass, budget, counted, out);
                code != 0) {
                return code;
            }
            break;
        default:
            break;
        }
    }
    return 0;
}

// The file's parts as they stand before the password is used: the plain parts decoded, the encrypted
// ones still closed.
struct FileParts {
    Pkcs7StackPtr parts;
    std::vector<SafeBagsPtr> plainBags; // one per part; null for an encrypted part
};

// Decodes the parts and adds every count they show without the password to the budget: the MAC's,
// each encrypted part's and each encrypted key's in the plain parts.
std::uint32_t OpenParts(PKCS12* p12, DerivationBudget& budget, FileParts& out) {
    if (PKCS12_mac_present(p12) == 1) {
        const ASN1_INTEGER* macIterations = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIterations, p12);
        if (const std::uint32_t code = budget.Add(Count(macIterations)); code != 0) {
            return code;
        }
    }
    out.parts.reset(PKCS12_unpack_authsafes(p12));
    if (!out.parts) {
        return kPfxUnreadable;
    }
    for (int i = 0; i < sk_PKCS7_num(out.parts.get()); ++i) {
        PKCS7* part = sk_PKCS7_value(out.parts.get(), i);
        SafeBagsPtr bags;
        std::uint32_t code = 0;
        switch (OBJ_obj2nid(part->type)) {
        case NID_pkcs7_data:
            bags.reset(PKCS12_unpack_p7data(part));
            code = bags ? AddShroudedKeys(budget, bags.get()) : kPfxUnreadable;
            break;
        case NID_pkcs7_encrypted:
            code = AddPbe(budget, EncryptedPartAlgorithm(part));
            break;
        default:
            // Parts of other kinds (enveloped with a public key) the import passes over, as OpenSSL does.
            break;
        }
        if (code != 0) {
            return code;
        }
        out.plainBags.push_back(std::move(bags));
    }
    return 0;
}

// The password that opens the file, after its integrity check: an empty password may have been
// written as no password at all or as the empty string, and the MAC tells which. A file without a
// MAC opens only with the empty password, as it always has here. False for a wrong password.
bool CheckPassword(PKCS12* p12, const SecureBytes& pass, const char*& use) {
    if (pass.empty()) {
        if (PKCS12_mac_present(p12) != 1 || PKCS12_verify_mac(p12, nullptr, 0) == 1) {
            use = nullptr;
            return true;
        }
        use = "";
        return PKCS12_verify_mac(p12, "", 0) == 1;
    }
    use = pass.c_str();
    return PKCS12_verify_mac(p12, use, -1) == 1;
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
    // Every count the file shows is weighed before the first key is derived from the password.
    DerivationBudget budget;
    FileParts parts;
    if (const std::uint32_t code = OpenParts(p12.get(), budget, parts); code != 0) {
        if (code == kPfxIterationsTooHigh) {
            step = kTooManyIterations;
        }
        ERR_clear_error();
        return code;
    }
    const char* use = nullptr;
    if (!CheckPassword(p12.get(), pass, use)) {
        ERR_clear_error();
        return kPfxWrongPassword;
    }
    FileContents contents;
    for (int i = 0; i < sk_PKCS7_num(parts.parts.get()); ++i) {
        std::uint32_t code = 0;
        if (const SafeBagsPtr& plain = parts.plainBags[static_cast<std::size_t>(i)]) {
            code = ReadBags(plain.get(), use, budget, true, contents);
        } else if (PKCS7* part = sk_PKCS7_value(parts.parts.get(), i);
                   OBJ_obj2nid(part->type) == NID_pkcs7_encrypted) {
            const SafeBagsPtr opened(PKCS12_unpack_p7encdata(part, use, -1));
            code = opened ? ReadBags(opened.get(), use, budget, false, contents) : kPfxUnreadable;
        }
        if (code != 0) {
            if (code == kPfxIterationsTooHigh) {
                step = kTooManyIterations;
            }
            ERR_clear_error();
            return code;
        }
    }
    EvpPkeyPtr key = std::move(contents.key);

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
    const FileCertificate* chosen = nullptr;
    for (const FileCertificate& candidate : contents.certificates) {
        const EVP_PKEY* pub = X509_get0_pubkey(candidate.cert.get());
        if (pub != nullptr && EVP_PKEY_eq(pub, key.get()) == 1) {
            chosen = &candidate;
            break;
        }
    }
    ERR_clear_error();
    if (chosen == nullptr) {
        return kPfxNoMatchingCertificate;
    }

    step = "read the PFX's key and certificate";
    unsigned char* der = nullptr;
    const int length = i2d_X509(chosen->cert.get(), &der);
    if (length <= 0) {
        return kPfxInternal;
    }
    out.certificate.assign(der, der + length);
    OPENSSL_free(der);

    out.label = chosen->alias.empty() ? CommonName(chosen->cert.get()) : chosen->alias;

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
                   const PfxContents& contents, PfxImportResult& result) {
    TokenProvider provider;
    if (const CspResult r = provider.Open(); r != kCspOk) {
        return Fail(errorText, errorCode, "open the token provider", Code(r));
    }
    if (const CspResult r = provider.PresentPin(pin); r != kCspOk) {
        return Fail(errorText, errorCode, "present the PIN to the token", Code(r));
    }
    // A key on the token already (an import of this file cut short, or done before) is completed in its
    // own container: a second container for one key would hold a second private key.
    KeyContainer container;
    const std::span<const std::uint8_t> modulus(
        reinterpret_cast<const std::uint8_t*>(contents.key.modulus.c_str()), contents.key.modulus.size());
    if (const CspResult r = provider.FindKeyContainer(modulus, container); r == kCspOk) {
        result.existing = true;
    } else if (r != kCspNoSuchContainer) {
        return Fail(errorText, errorCode, "look for the key on the token", Code(r));
    } else if (const CspResult opened = provider.OpenNewContainer(container); opened != kCspOk) {
        return Fail(errorText, errorCode, "open a new key container", Code(opened));
    }
    result.container = container.name;
    const std::string& label = contents.label.empty() ? container.name : contents.label;
    ContainerKey key;
    std::vector<ContainerPart> created;
    if (const CspResult r = provider.ImportRsaKey(container, contents.key, label, key, &created);
        r != kCspOk) {
        // A key the token cannot use is the file's fault, not the token's.
        if (r == kCspKeyNotUsable) {
            return Fail(errorText, errorCode, "take the key: the token cannot use its exponent or size",
                        kPfxKeyUnusable);
        }
        return Fail(errorText, errorCode, "import the key", Code(r));
    }
    bool unchanged = false;
    if (const CspResult r = provider.AttachCertificate(key, contents.certificate, &unchanged); r != kCspOk) {
        // A key without its certificate is of no use to anyone: what this import wrote goes again. What an
        // earlier one left stays for the next try, which completes it.
        ContainerKey written = key;
        written.privateKey =
            std::ranges::count(created, ContainerPart::kPrivateKey) != 0 ? key.privateKey : 0;
        written.publicKey = std::ranges::count(created, ContainerPart::kPublicKey) != 0 ? key.publicKey : 0;
        provider.DestroyKey(written);
        return Fail(errorText, errorCode, "attach the certificate to the key", Code(r));
    }
    result.created = std::move(created);
    if (!unchanged) {
        result.created.push_back(ContainerPart::kCertificate);
    }
    return true;
}

} // namespace

bool ImportPfxToToken(std::string& errorText, std::uint32_t& errorCode, std::u16string_view pin,
                      const std::filesystem::path& path, std::u16string_view password,
                      PfxImportResult* result) try {
    PfxImportResult ignored;
    PfxImportResult& outcome = result != nullptr ? *result : ignored;
    outcome = PfxImportResult{};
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
    if (!ImportToToken(errorText, errorCode, pin, contents, outcome)) {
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
