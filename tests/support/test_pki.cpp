#include "tests/support/test_pki.h"

#include "token/middleware_abi.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <sys/wait.h>

namespace testpki {
namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("OpenSSL failed: ") + what);
    }
}

KeyPtr Generate(const char* algorithm, int bits) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr);
    Check(ctx != nullptr, "key context");
    EVP_PKEY* key = nullptr;
    bool ok = EVP_PKEY_keygen_init(ctx) == 1;
    if (ok && bits > 0) {
        ok = EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1;
    } else if (ok) {
        ok = EVP_PKEY_CTX_set_group_name(ctx, "P-256") == 1;
    }
    ok = ok && EVP_PKEY_generate(ctx, &key) == 1;
    EVP_PKEY_CTX_free(ctx);
    Check(ok, "key generation");
    return KeyPtr(key);
}

X509_NAME* BuildName(const Name& name) {
    X509_NAME* out = X509_NAME_new();
    Check(out != nullptr, "name");
    for (const NameEntry& e : name) {
        ASN1_OBJECT* obj = OBJ_txt2obj(e.field.c_str(), 0);
        Check(obj != nullptr, e.field.c_str());
        // MBSTRING_UTF8 input converted to the requested string type.
        ASN1_STRING* value = nullptr;
        const int mask = ASN1_tag2bit(e.type);
        Check(ASN1_mbstring_copy(&value, reinterpret_cast<const unsigned char*>(e.value.data()),
                                 static_cast<int>(e.value.size()), MBSTRING_UTF8, mask) > 0,
              "name value");
        X509_NAME_ENTRY* entry =
            X509_NAME_ENTRY_create_by_OBJ(nullptr, obj, value->type, value->data, value->length);
        ASN1_STRING_free(value);
        ASN1_OBJECT_free(obj);
        Check(entry != nullptr, "name entry");
        const bool added = X509_NAME_add_entry(out, entry, -1, e.sameRdn ? -1 : 0) == 1;
        X509_NAME_ENTRY_free(entry);
        Check(added, "name entry add");
    }
    return out;
}

Bytes BigEndian(EVP_PKEY* key, const char* param) {
    BIGNUM* bn = nullptr;
    Check(EVP_PKEY_get_bn_param(key, param, &bn) == 1, param);
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// An object's DER through its i2d function.
template <class T> Bytes Encode(int (*i2d)(const T*, unsigned char**), const T* object, const char* what) {
    unsigned char* out = nullptr;
    const int length = i2d(object, &out);
    Check(length > 0, what);
    Bytes bytes(out, out + length);
    OPENSSL_free(out);
    return bytes;
}

} // namespace

KeyPtr PoolRsaKey(int index, int bits) {
    static std::mutex lock;
    static std::array<KeyPtr, 8> pool2048;
    if (index < 0 || index >= static_cast<int>(pool2048.size())) {
        throw std::out_of_range("pool key index");
    }
    if (bits != 2048) {
        return Generate("RSA", bits);
    }
    std::lock_guard guard(lock);
    KeyPtr& slot = pool2048[index];
    if (!slot) {
        slot = Generate("RSA", bits);
    }
    EVP_PKEY_up_ref(slot.get());
    return KeyPtr(slot.get());
}

KeyPtr MakeEcKey() {
    return Generate("EC", 0);
}

CertPtr MakeCertificate(EVP_PKEY* key, const CertOptions& options) {
    CertPtr cert(X509_new());
    Check(cert != nullptr, "certificate");
    X509* x = cert.get();
    Check(X509_set_version(x, 2) == 1, "version");
    Check(ASN1_INTEGER_set(X509_get_serialNumber(x), options.serial) == 1, "serial");
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 60L * 60 * 24 * options.days);
    X509_NAME* subject = BuildName(options.subject);
    X509_set_subject_name(x, subject);
    X509_NAME* issuer = options.issuer.empty() ? X509_NAME_dup(subject) : BuildName(options.issuer);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    Check(X509_set_pubkey(x, key) == 1, "public key");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    const char* basic = options.ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
    const char* usage =
        options.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,nonRepudiation";
    for (auto [nid, value] : {std::pair{NID_basic_constraints, basic}, std::pair{NID_key_usage, usage}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        Check(ext != nullptr && X509_add_ext(x, ext, -1) == 1, "extension");
        X509_EXTENSION_free(ext);
    }
    Check(X509_sign(x, options.signer != nullptr ? options.signer : key, EVP_sha256()) > 0, "signature");
    return cert;
}

CertPtr MakeCertificate(EVP_PKEY* key, const std::string& commonName) {
    CertOptions options;
    options.subject = {{"CN", commonName}, {"O", "Test"}, {"C", "VN", V_ASN1_PRINTABLESTRING}};
    return MakeCertificate(key, options);
}

CertPtr MakeDetailedCertificate(EVP_PKEY* key, const DetailedCertOptions& options) {
    CertPtr cert(X509_new());
    Check(cert != nullptr, "certificate");
    X509* x = cert.get();
    Check(X509_set_version(x, 2) == 1, "version");
    BIGNUM* serial = BN_bin2bn(options.serial.data(), static_cast<int>(options.serial.size()), nullptr);
    Check(serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr, "serial");
    BN_free(serial);
    Check(ASN1_TIME_set(X509_getm_notBefore(x), options.notBefore) != nullptr, "not before");
    Check(ASN1_TIME_set(X509_getm_notAfter(x), options.notAfter) != nullptr, "not after");
    X509_NAME* subject = BuildName(options.subject);
    X509_set_subject_name(x, subject);
    X509_NAME* issuer = options.issuer.empty() ? X509_NAME_dup(subject) : BuildName(options.issuer);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    Check(X509_set_pubkey(x, key) == 1, "public key");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, options.issuerCert != nullptr ? options.issuerCert : x, x, nullptr, nullptr, 0);
    // An empty configuration: some extensions (certificatePolicies) are only read with one present.
    CONF* conf = NCONF_new(nullptr);
    Check(conf != nullptr, "configuration");
    X509V3_set_nconf(&ctx, conf);
    for (const auto& [name, value] : options.extensions) {
        X509_EXTENSION* ext = X509V3_EXT_nconf(conf, &ctx, name.c_str(), value.c_str());
        const bool added = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
        X509_EXTENSION_free(ext);
        if (!added) {
            NCONF_free(conf);
        }
        Check(added, name.c_str());
    }
    NCONF_free(conf);
    Check(X509_sign(x, options.signer != nullptr ? options.signer : key, EVP_sha256()) > 0, "signature");
    return cert;
}

Bytes Der(X509* cert) {
    return Encode(i2d_X509, cert, "DER");
}

Bytes DerName(const Name& name) {
    const X509NamePtr built(BuildName(name));
    return Encode(i2d_X509_NAME, built.get(), "name DER");
}

std::string Pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    Check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

Bytes Modulus(EVP_PKEY* key) {
    return BigEndian(key, OSSL_PKEY_PARAM_RSA_N);
}

Bytes PublicExponent(EVP_PKEY* key) {
    return BigEndian(key, OSSL_PKEY_PARAM_RSA_E);
}

void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

void WriteFile(const std::string& path, const std::string& data) {
    WriteFile(path, Bytes(data.begin(), data.end()));
}

int Run(const std::string& command, std::string* output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, n);
    }
    const int status = pclose(pipe);
    if (output != nullptr) {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CK_RV CreateObject(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tmpl,
                   CK_OBJECT_HANDLE* handle) {
    CK_OBJECT_HANDLE ignored = 0;
    return f->C_CreateObject(session, tmpl.data(), tmpl.size(), handle != nullptr ? handle : &ignored);
}

namespace {

// The naming attributes every object of a container carries; the strings must outlive the template.
void AddNames(std::vector<CK_ATTRIBUTE>& tmpl, const std::string& container, const Bytes& id,
              const std::string& label) {
    tmpl.push_back({CKA_IXA_CONTAINER_NAME, const_cast<char*>(container.data()), container.size()});
    if (!id.empty()) {
        tmpl.push_back({CKA_ID, const_cast<std::uint8_t*>(id.data()), id.size()});
    }
    if (!label.empty()) {
        tmpl.push_back({CKA_LABEL, const_cast<char*>(label.data()), label.size()});
    }
}

} // namespace

CK_RV PutCertificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, X509* cert, const std::string& container,
                     const std::string& label, CK_OBJECT_HANDLE* handle) {
    const Bytes subject = Encode(i2d_X509_NAME, X509_get_subject_name(cert), "subject DER");
    return PutCertificate(f, session, Der(cert), subject, container, label, handle);
}

CK_RV PutCertificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const Bytes& value, const Bytes& subject,
                     const std::string& container, const std::string& label, CK_OBJECT_HANDLE* handle) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    Bytes valueCopy = value;
    Bytes subjectCopy = subject;
    std::vector<CK_ATTRIBUTE> tmpl = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_SUBJECT, subjectCopy.data(), subjectCopy.size()},
        {CKA_VALUE, valueCopy.data(), valueCopy.size()},
    };
    AddNames(tmpl, container, {}, label);
    return CreateObject(f, session, tmpl, handle);
}

CK_RV PutRsaKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, EVP_PKEY* key, const KeyObjects& options,
                CK_OBJECT_HANDLE* privateKey, CK_OBJECT_HANDLE* publicKey) {
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL sign = options.sign ? CK_TRUE : CK_FALSE;
    CK_BBOOL decrypt = options.decrypt ? CK_TRUE : CK_FALSE;
    CK_BBOOL unwrap = options.unwrap ? CK_TRUE : CK_FALSE;
    Bytes n = Modulus(key);
    Bytes e = PublicExponent(key);
    // What both halves carry; each half's template is these and its own.
    std::vector<CK_ATTRIBUTE> common = {
        {CKA_KEY_TYPE, &rsa, sizeof rsa},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_MODULUS, n.data(), n.size()},
        {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
    };
    AddNames(common, options.container, options.id, options.label);
    const auto withCommon = [&common](std::initializer_list<CK_ATTRIBUTE> own) {
        std::vector<CK_ATTRIBUTE> tmpl = common;
        tmpl.insert(tmpl.end(), own);
        return tmpl;
    };

    CK_RV rv = CKR_OK;
    if (options.privateKey) {
        Bytes d = BigEndian(key, OSSL_PKEY_PARAM_RSA_D);
        Bytes p = BigEndian(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
        Bytes q = BigEndian(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
        Bytes dp = BigEndian(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
        Bytes dq = BigEndian(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
        Bytes qinv = BigEndian(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        rv = CreateObject(f, session,
                          withCommon({
                              {CKA_CLASS, &privateClass, sizeof privateClass},
                              {CKA_PRIVATE, &yes, sizeof yes},
                              {CKA_SENSITIVE, &yes, sizeof yes},
                              {CKA_SIGN, &sign, sizeof sign},
                              {CKA_DECRYPT, &decrypt, sizeof decrypt},
                              {CKA_UNWRAP, &unwrap, sizeof unwrap},
                              {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                              {CKA_PRIME_1, p.data(), p.size()},
                              {CKA_PRIME_2, q.data(), q.size()},
                              {CKA_EXPONENT_1, dp.data(), dp.size()},
                              {CKA_EXPONENT_2, dq.data(), dq.size()},
                              {CKA_COEFFICIENT, qinv.data(), qinv.size()},
                          }),
                          privateKey);
        for (Bytes* secret : {&d, &p, &q, &dp, &dq, &qinv}) {
            OPENSSL_cleanse(secret->data(), secret->size());
        }
    }
    if (rv == CKR_OK && options.publicKey) {
        rv = CreateObject(
            f, session,
            withCommon({{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_VERIFY, &yes, sizeof yes}}),
            publicKey);
    }
    return rv;
}

std::vector<CK_OBJECT_HANDLE> FindObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                          CK_OBJECT_CLASS cls) {
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, sizeof yes}};
    std::vector<CK_OBJECT_HANDLE> found;
    if (f->C_FindObjectsInit(session, search, 2) != CKR_OK) {
        return found;
    }
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG count = 0;
    while (f->C_FindObjects(session, batch, 64, &count) == CKR_OK && count > 0) {
        found.insert(found.end(), batch, batch + count);
    }
    f->C_FindObjectsFinal(session);
    return found;
}

Bytes ReadAttribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, CK_RV* rv) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV result = f->C_GetAttributeValue(session, object, &a, 1);
    Bytes value;
    if (result == CKR_OK && a.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
        value.resize(a.ulValueLen);
        a.pValue = value.data();
        result = f->C_GetAttributeValue(session, object, &a, 1);
    }
    if (result != CKR_OK) {
        value.clear();
    }
    if (rv != nullptr) {
        *rv = result;
    }
    return value;
}

Bytes Pkcs12(EVP_PKEY* key, X509* cert, const std::vector<X509*>& others, const std::string& password,
             const std::string& friendlyName) {
    STACK_OF(X509)* ca = sk_X509_new_null();
    Check(ca != nullptr, "certificate stack");
    for (X509* other : others) {
        sk_X509_push(ca, other);
    }
    // Defaults throughout: the key and certificate encryption, iterations and MAC of this OpenSSL.
    PKCS12* p12 = PKCS12_create(password.c_str(), friendlyName.empty() ? nullptr : friendlyName.c_str(), key,
                                cert, ca, 0, 0, 0, 0, 0);
    sk_X509_free(ca);
    Check(p12 != nullptr, "PKCS#12");
    const Pkcs12Ptr owned(p12);
    return Encode(i2d_PKCS12, p12, "PKCS#12 DER");
}

KeyPtr AlteredRsaKey(int pool, const BIGNUM* modulus, const BIGNUM* exponent) {
    const KeyPtr base = PoolRsaKey(pool);
    const char* const names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                 OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                 OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                 OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    const ParamBuildPtr build(OSSL_PARAM_BLD_new());
    Check(build != nullptr, "parameter builder");
    std::vector<BigNumPtr> numbers;
    for (const char* name : names) {
        BIGNUM* bn = nullptr;
        Check(EVP_PKEY_get_bn_param(base.get(), name, &bn) == 1, name);
        numbers.emplace_back(bn);
        const BIGNUM* value = bn;
        if (name == names[0] && modulus != nullptr) {
            value = modulus;
        } else if (name == names[1] && exponent != nullptr) {
            value = exponent;
        }
        Check(OSSL_PARAM_BLD_push_BN(build.get(), name, value) == 1, name);
    }
    const ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    Check(params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
              EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) == 1,
          "altered RSA key");
    return KeyPtr(key);
}

Bytes Sha1(const Bytes& data) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    Check(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha1(), nullptr) == 1, "SHA-1");
    digest.resize(length);
    return digest;
}

std::string Hex(const Bytes& data) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : data) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

} // namespace testpki
