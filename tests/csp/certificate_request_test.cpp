// The certificate request: the subject's checks, the request the token signs (read back with OpenSSL
// and verified by the openssl command), the file it goes to, and key generation with its failures.
#include "base/openssl_ptr.h"
#include "base/utf.h"
#include "csp/certificate_request.h"
#include "csp/install_certificate.h"
#include "csp/key_request_text.h"
#include "tests/csp/csp_fixture.h"

#include <algorithm>
#include <functional>
#include <map>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <regex>

// GoogleTest prints a field by its name.
void PrintTo(SubjectField field, std::ostream* os) {
    *os << (field == SubjectField::None ? "None" : SubjectFieldName(field, SubjectIdKind::None));
}

namespace {

using namespace csptest;

// Every field is filled and valid, so a test can spoil one field and know that any refusal comes
// from that change. The values mix accented text, plain ASCII and a tax code with a branch suffix,
// which exercises the different string types the name is encoded with.
RequestSubject FullSubject() {
    RequestSubject s;
    s.commonName = "Nguyễn Văn Ánh";
    s.organization = "Công ty TNHH Phần mềm Đông Á";
    s.organizationalUnit = "Phòng Kế toán";
    s.locality = "Quận Hoàn Kiếm";
    s.state = "Hà Nội";
    s.country = "VN";
    s.email = "anh.nguyen@donga.vn";
    s.idKind = SubjectIdKind::TaxCode;
    s.idValue = "0101234567-001";
    return s;
}

// Repeats the whole string, not a byte: "Ư" takes two bytes in UTF-8, so Repeat("Ư", 64) is 128
// bytes but 64 characters. That difference lets the length cases tell a limit in characters from
// one in bytes. Zero or negative `times` gives an empty string.
std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// Limits are tested on both sides where they matter: a CN of 64 characters passes and one of 65
// fails, L passes at 128 and fails at 129. The long address is 247 letters plus the 9 characters
// of "@donga.vn", 256 in all, and is refused.
TEST(CheckRequestSubjectTest, GoodAndBadSubjects) {
    using F = SubjectField;
    const struct {
        const char* what;
        std::function<void(RequestSubject&)> change;
        // The field that must be reported as bad; None means that the subject is accepted.
        SubjectField expected;
    } cases[] = {
        {"every field, Vietnamese", [](RequestSubject&) {}, F::None},
        {"the CN alone, no country",
         [](RequestSubject& s) {
             // A fresh subject is not wholly empty: its country starts as "VN", so the country has
             // to be cleared separately to get a subject with nothing but a CN.
             s = {};
             s.commonName = "A";
             s.country.clear();
         },
         F::None},
        {"a CN of 64 characters of two bytes each", [](RequestSubject& s) { s.commonName = Repeat("Ư", 64); },
         F::None},
        {"a character outside the BMP counts once", [](RequestSubject& s) { s.commonName = Repeat("𝐀", 64); },
         F::None},
        {"L and S of 128 characters", [](RequestSubject& s) { s.locality = s.state = Repeat("ă", 128); },
         F::None},
        {"tax code without branch", [](RequestSubject& s) { s.idValue = "0101234567"; }, F::None},
        {"citizen id",
         [](RequestSubject& s) { s.idKind = SubjectIdKind::CitizenId, s.idValue = "001203004567"; }, F::None},
        {"lower-case country letters", [](RequestSubject& s) { s.country = "vn"; }, F::None},

        {"no CN", [](RequestSubject& s) { s.commonName.clear(); }, F::CommonName},
        {"a blank CN", [](RequestSubject& s) { s.commonName = "  \t"; }, F::CommonName},
        {"CN of 65 characters", [](RequestSubject& s) { s.commonName = Repeat("Ư", 65); }, F::CommonName},
        {"CN with a line break", [](RequestSubject& s) { s.commonName = "Nguyễn\nVăn"; }, F::CommonName},
        {"CN with a C1 control", [](RequestSubject& s) { s.commonName = "A\u0085B"; }, F::CommonName},
        {"CN not UTF-8", [](RequestSubject& s) { s.commonName = "Nguy\xE1n"; }, F::CommonName},
        {"the first bad field is named",
         [](RequestSubject& s) {
             // Two fields are bad at once; the CN must be the one reported, which fixes the order
             // of the checks as well as their results.
             s.commonName.clear();
             s.country = "VNM";
         },
         F::CommonName},
        {"O of 65", [](RequestSubject& s) { s.organization = Repeat("o", 65); }, F::Organization},
        {"OU with DEL", [](RequestSubject& s) { s.organizationalUnit = "a\x7F"; }, F::OrganizationalUnit},
        {"L of 129", [](RequestSubject& s) { s.locality = Repeat("ă", 129); }, F::Locality},
        {"S with a tab", [](RequestSubject& s) { s.state = "Hà\tNội"; }, F::State},
        {"country of three letters", [](RequestSubject& s) { s.country = "VNM"; }, F::Country},
        {"country of one letter", [](RequestSubject& s) { s.country = "V"; }, F::Country},
        {"country with a digit", [](RequestSubject& s) { s.country = "V1"; }, F::Country},
        {"country not ASCII", [](RequestSubject& s) { s.country = "Ư"; }, F::Country},
        {"address without @", [](RequestSubject& s) { s.email = "anh.donga.vn"; }, F::Email},
        {"address with two @", [](RequestSubject& s) { s.email = "anh@@donga.vn"; }, F::Email},
        {"address without local part", [](RequestSubject& s) { s.email = "@donga.vn"; }, F::Email},
        {"address without dotted domain", [](RequestSubject& s) { s.email = "anh@localhost"; }, F::Email},
        {"address with a space", [](RequestSubject& s) { s.email = "anh @donga.vn"; }, F::Email},
        {"address not ASCII", [](RequestSubject& s) { s.email = "ánh@donga.vn"; }, F::Email},
        {"address of 256", [](RequestSubject& s) { s.email = Repeat("a", 247) + "@donga.vn"; }, F::Email},
        {"a number without its kind", [](RequestSubject& s) { s.idKind = SubjectIdKind::None; }, F::Id},
        {"a kind without its number", [](RequestSubject& s) { s.idValue.clear(); }, F::Id},
        {"tax code with two dashes", [](RequestSubject& s) { s.idValue = "0101-234-567"; }, F::Id},
        {"tax code ending in a dash", [](RequestSubject& s) { s.idValue = "0101234567-"; }, F::Id},
        {"tax code starting with a dash", [](RequestSubject& s) { s.idValue = "-001"; }, F::Id},
        {"a dash in an identity card number",
         [](RequestSubject& s) { s.idKind = SubjectIdKind::PersonalId, s.idValue = "0123-45678"; }, F::Id},
        {"a letter in a citizen id",
         [](RequestSubject& s) { s.idKind = SubjectIdKind::CitizenId, s.idValue = "00120300456A"; }, F::Id},
        {"a number too long", [](RequestSubject& s) { s.idValue = Repeat("1", 61); }, F::Id},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so that one row's damage cannot carry over and hide or cause
        // the next row's result.
        RequestSubject subject = FullSubject();
        c.change(subject);
        EXPECT_EQ(CheckRequestSubject(subject), c.expected) << c.what;
    }
}

// One subject entry as OpenSSL reads it back.
struct Entry {
    // OpenSSL's number for the attribute type, such as NID_commonName; an attribute OpenSSL does
    // not know reads as NID_undef.
    int nid;
    // The ASN.1 string type is part of the comparison, so the right text in the wrong encoding,
    // say a country as UTF8String instead of PrintableString, still fails.
    int type;
    std::string value;
    bool operator==(const Entry&) const = default;
};
// Stands in the same namespace as Entry because GoogleTest finds it by argument-dependent lookup;
// a failed comparison then shows names and text.
void PrintTo(const Entry& e, std::ostream* os) {
    *os << OBJ_nid2sn(e.nid) << " (type " << e.type << ") \"" << e.value << '"';
}

// Keeps the order in which the entries stand in the name, so comparing the result with an expected
// vector checks the order and the absence of extra entries too.
std::vector<Entry> Entries(const X509_NAME* name) {
    std::vector<Entry> out;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        // Borrowed from `name`, like the entry itself: neither is freed here. The bytes are copied
        // by their stated length below, since an ASN.1 string may hold a zero byte.
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        out.push_back({OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), ASN1_STRING_type(data),
                       std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                   static_cast<std::size_t>(ASN1_STRING_length(data)))});
    }
    return out;
}

// Reads the bytes strictly in the format asked for and returns null when they do not parse, so
// callers must test the result before using it.
X509ReqPtr ParseRequest(const ByteString& bytes, RequestFormat format) {
    if (format == RequestFormat::Der) {
        // d2i_X509_REQ moves the pointer it is given past what it has read, so it gets a local
        // copy of the pointer.
        const unsigned char* p = bytes.data();
        return X509ReqPtr(d2i_X509_REQ(nullptr, &p, static_cast<long>(bytes.size())));
    }
    // The BIO reads straight from `bytes` without copying them, so they must stay alive until the
    // parse is done. The parsed request is an object of its own and outlives the BIO.
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    X509ReqPtr req(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return req;
}

// Gives an RSA number as big-endian bytes without leading zeros, the form PKCS#11 uses for
// CKA_MODULUS and CKA_PUBLIC_EXPONENT, so the two can be compared directly. A key without that
// parameter gives an empty result, which matches no real modulus or exponent.
Bytes Number(const EVP_PKEY* key, const char* name) {
    // Null asks OpenSSL to allocate the number, which makes this function its owner; hence the
    // BN_free below.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
        return {};
    }
    // The exact size in whole bytes: 65537 needs 17 bits, so it takes three bytes, 01 00 01.
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// `openssl req -verify` on the file: its exit status, with what it said in `output`.
int OpensslVerify(const std::string& path, RequestFormat format, std::string& output) {
    return testpki::Run(std::string("openssl req -verify -noout -inform ") +
                            (format == RequestFormat::Pem ? "PEM" : "DER") + " -in '" + path + "'",
                        &output);
}

// Starts every test with a logged-in token and an opened provider, which signing and key
// generation need. Key generation tests derive from it and add their own helpers.
class RequestTest : public CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        LogIn();
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
        // with a provider that did not open.
        ASSERT_EQ(provider.Open(), kCspOk);
    }

    // The request's public key against the token's, read from the token's public-key object.
    void ExpectTokensKey(X509_REQ* req, const ContainerKey& key) {
        // Borrowed from the request and released with it, so it must not be freed here.
        const EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
        ASSERT_NE(pub, nullptr);
        // Zero is PKCS#11's invalid handle; stopping here keeps the reads below from asking about
        // an object that was not found.
        ASSERT_NE(key.publicKey, 0u);
        EXPECT_EQ(Number(pub, OSSL_PKEY_PARAM_RSA_N), Read(key.publicKey, CKA_MODULUS));
        EXPECT_EQ(Number(pub, OSSL_PKEY_PARAM_RSA_E), Read(key.publicKey, CKA_PUBLIC_EXPONENT));
    }

    // Everything of the private and public keys on the token, to see that a failure left none.
    std::size_t Keys() { return Objects(CKO_PRIVATE_KEY).size() + Objects(CKO_PUBLIC_KEY).size(); }

    TokenProvider provider;
};

// The same key and subject are signed once as PEM and once as DER. Each result is checked twice
// over: the openssl command verifies the signature from the file, then the parsed bytes are
// compared for the name, the algorithm and the public key.
TEST_F(RequestTest, TheTokenSignsARequestOpenSslVerifiesWithTheSubjectAsTyped) {
    // Imported with decryption allowed, the key is found under AT_KEYEXCHANGE; the next test turns
    // decryption off and finds its key under AT_SIGNATURE.
    PutKey(0, "Imported");
    KeyContainer container;
    ContainerKey key;
    ASSERT_EQ(provider.OpenContainer("Imported", container), kCspOk);
    ASSERT_EQ(provider.GetKey(container, AT_KEYEXCHANGE, key), kCspOk);
    const RequestSubject subject = FullSubject();
    // The order of the encoded name, from the country down to the person, not the order in which
    // FullSubject fills the fields. The country is a PrintableString, the address an IA5String and
    // the rest UTF8String. The number gets a prefix for its kind: a TaxCode of 0101234567-001
    // becomes "MST:0101234567-001".
    const std::vector<Entry> expected = {
        {NID_countryName, V_ASN1_PRINTABLESTRING, "VN"},
        {NID_stateOrProvinceName, V_ASN1_UTF8STRING, "Hà Nội"},
        {NID_localityName, V_ASN1_UTF8STRING, "Quận Hoàn Kiếm"},
        {NID_organizationName, V_ASN1_UTF8STRING, "Công ty TNHH Phần mềm Đông Á"},
        {NID_organizationalUnitName, V_ASN1_UTF8STRING, "Phòng Kế toán"},
        {NID_commonName, V_ASN1_UTF8STRING, "Nguyễn Văn Ánh"},
        {NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "anh.nguyen@donga.vn"},
        {NID_userId, V_ASN1_UTF8STRING, "MST:0101234567-001"},
    };
    for (const RequestFormat format : {RequestFormat::Pem, RequestFormat::Der}) {
        SCOPED_TRACE(format == RequestFormat::Pem ? "PEM" : "DER");
        ByteString bytes;
        // Cleared in each round, so that the count below covers one signing; otherwise the second
        // round would find four calls.
        wrap.clearLog();
        ASSERT_EQ(SignRequest(provider, key, subject, format, bytes), kCspOk);
        // In PKCS#11 a C_Sign call without a buffer only reports the length and leaves the
        // operation open; a second call then fetches the signature. Tests that make signing itself
        // fail therefore aim at call 2.
        EXPECT_EQ(wrap.calls("C_Sign"), 2u) << "the length, then the signature";
        const std::string text(bytes.begin(), bytes.end());
        // rfind from position 0 can match only at the very start. Comparing it with the format
        // checks both directions: PEM must begin with the header line and DER must not.
        EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0) == 0, format == RequestFormat::Pem);

        // Both rounds use one path, so the DER round also has to replace the PEM file of the round
        // before.
        const std::string path = File("request");
        ASSERT_EQ(WriteRequestFile(path, bytes), kCspOk);
        std::string said;
        EXPECT_EQ(OpensslVerify(path, format, said), 0) << said;
        EXPECT_NE(said.find("verify OK"), std::string::npos) << said;

        const X509ReqPtr req = ParseRequest(bytes, format);
        ASSERT_TRUE(req);
        // The constant for version 1 has the value 0, which is what a PKCS#10 request carries.
        EXPECT_EQ(X509_REQ_get_version(req.get()), X509_REQ_VERSION_1);
        EXPECT_EQ(Entries(X509_REQ_get_subject_name(req.get())), expected);
        EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);
        ExpectTokensKey(req.get(), key);
    }
}

TEST_F(RequestTest, OnlyTheFieldsGivenGoIntoTheName) {
    // Without decryption the key can only sign, so it is looked up under AT_SIGNATURE; a request
    // can be signed with such a key as well.
    PutKey(0, "Imported", /*decrypt=*/false);
    KeyContainer container;
    ContainerKey key;
    ASSERT_EQ(provider.OpenContainer("Imported", container), kCspOk);
    ASSERT_EQ(provider.GetKey(container, AT_SIGNATURE, key), kCspOk);
    // The country is left alone on purpose: its default "VN" shows up in the expected name below,
    // while the fields that stay empty add no entry at all.
    RequestSubject subject;
    subject.commonName = "Trần Thị B";
    subject.idKind = SubjectIdKind::PersonalId;
    subject.idValue = "012345678";
    ByteString bytes;
    ASSERT_EQ(SignRequest(provider, key, subject, RequestFormat::Der, bytes), kCspOk);
    const X509ReqPtr req = ParseRequest(bytes, RequestFormat::Der);
    ASSERT_TRUE(req);
    EXPECT_EQ(Entries(X509_REQ_get_subject_name(req.get())),
              (std::vector<Entry>{{NID_countryName, V_ASN1_PRINTABLESTRING, "VN"},
                                  {NID_commonName, V_ASN1_UTF8STRING, "Trần Thị B"},
                                  {NID_userId, V_ASN1_UTF8STRING, "CMND:012345678"}}));

    // The subject is checked again at signing, so a caller that skipped CheckRequestSubject still
    // cannot get a request without a CN.
    subject.commonName.clear();
    EXPECT_EQ(SignRequest(provider, key, subject, RequestFormat::Der, bytes), kCspBadSubject);
    // Call 2 is the one that returns the signature. The token's own code must reach the caller
    // unchanged, because the outcome texts are chosen by it.
    wrap.fail("C_Sign", 2, CKR_KEY_FUNCTION_NOT_PERMITTED);
    subject.commonName = "B";
    EXPECT_EQ(SignRequest(provider, key, subject, RequestFormat::Der, bytes), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

// First a replacement that works, then three that cannot, and at the end a look at the whole
// folder for anything left over.
TEST_F(RequestTest, TheFileIsReplacedWholeOrNotAtAll) {
    const std::string path = File("user.csr");
    // Longer than what replaces it: writing "new" over the start of the old file without cutting
    // it off would leave "new contents", which the comparison below would catch.
    testpki::WriteFile(path, std::string("old contents"));
    const ByteString bytes = {'n', 'e', 'w'};
    ASSERT_EQ(WriteRequestFile(path, bytes), kCspOk);
    std::string now;
    ASSERT_EQ(testpki::Run("cat '" + path + "'", &now), 0);
    EXPECT_EQ(now, "new");

    std::filesystem::create_directory(File("folder"));
    // Three different obstacles: the parent folder is missing, a folder already has the name, and
    // the path is empty. All give the same code.
    for (const std::string& bad : {File("no-such-folder/user.csr"), File("folder"), std::string()}) {
        EXPECT_EQ(WriteRequestFile(bad, bytes), kCspRequestFileError) << bad;
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(files.path())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder", "user.csr"})) << "no temporary file stays";
}

// ---- Key generation --------------------------------------------------------------------------------

class GenerateTest : public RequestTest {
protected:
    // A request that succeeds as it stands. The key size is left at its default, and the path is
    // always user.csr, so repeated calls in one test write to the same file.
    KeyRequest Request(KeyUsageChoice usage = KeyUsageChoice::SignatureAndExchange,
                       RequestFormat format = RequestFormat::Pem) {
        KeyRequest request;
        request.subject = FullSubject();
        request.usage = usage;
        request.format = format;
        request.path = File("user.csr");
        return request;
    }

    // The objects that carry the container's name, by class.
    std::map<CK_OBJECT_CLASS, int> ContainerObjects(const std::string& container) {
        std::map<CK_OBJECT_CLASS, int> found;
        for (const CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
            for (const CK_OBJECT_HANDLE h : Objects(cls)) {
                // Indexing creates the class's entry even when the object belongs to another
                // container, leaving a count of 0; a class with no objects at all gets no entry.
                // An exact comparison of the map must allow for that difference.
                found[cls] += ContainerOf(h) == container ? 1 : 0;
            }
        }
        return found;
    }

    // True only for a value of exactly one byte equal to CK_TRUE; an answer of any other length or
    // value counts as false.
    bool Flag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        return Read(object, type) == Bytes{CK_TRUE};
    }
};

// Follows one key through its whole life: generated, written out as a request, signed by a CA, and
// installed as a certificate. The private key at the end must be the one made at the start.
TEST_F(GenerateTest, AGeneratedKeyRoundTripsThroughATestCa) {
    const KeyRequest request = Request();
    KeyRequestResult result;
    ASSERT_EQ(GenerateKeyAndRequest(provider, request, result), kCspOk);
    // A GUID in braces with upper-case hex digits, grouped 8-4-4-4-12.
    EXPECT_TRUE(
        std::regex_match(result.container, std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})")))
        << result.container;
    const std::string written = [&] {
        std::string text;
        testpki::Run("cat '" + request.path + "'", &text);
        return text;
    }();
    // The caller gets the request in memory as well as on disk, and the two must agree byte for
    // byte.
    EXPECT_EQ(written, std::string(result.request.begin(), result.request.end()));
    std::string said;
    EXPECT_EQ(OpensslVerify(request.path, RequestFormat::Pem, said), 0) << said;

    // The key as the token holds it: private, sensitive, never to leave; named like an imported key.
    KeyContainer container;
    ContainerKey key;
    ASSERT_EQ(provider.OpenContainer(result.container, container), kCspOk);
    ASSERT_EQ(provider.GetKey(container, AT_KEYEXCHANGE, key), kCspOk);
    // 256 bytes are 2048 bits, the size used when the request names none.
    EXPECT_EQ(key.modulus.size(), 256u);
    EXPECT_EQ(Read(key.publicKey, CKA_PUBLIC_EXPONENT), (Bytes{0x01, 0x00, 0x01}));
    // The ID is the SHA-1 of the modulus, so it can be worked out again from a certificate's
    // public key. The public key below and later the installed certificate must carry the same
    // value, which ties the three objects together.
    EXPECT_EQ(key.id, testpki::Sha1(key.modulus));
    EXPECT_EQ(Read(key.publicKey, CKA_ID), key.id);
    EXPECT_EQ(std::string(key.label.begin(), key.label.end()), request.subject.commonName);
    for (const CK_ATTRIBUTE_TYPE yes :
         {CKA_TOKEN, CKA_PRIVATE, CKA_SENSITIVE, CKA_SIGN, CKA_DECRYPT, CKA_UNWRAP}) {
        EXPECT_TRUE(Flag(key.privateKey, yes)) << std::hex << yes;
    }
    EXPECT_FALSE(Flag(key.privateKey, CKA_EXTRACTABLE));
    const X509ReqPtr req = ParseRequest(result.request, RequestFormat::Pem);
    ASSERT_TRUE(req);
    ExpectTokensKey(req.get(), key);

    // A CA made with the openssl command signs it; the answer goes back onto the key.
    const std::string ca = "'" + File("ca") + "'";
    // `ca` already holds its quotes, and the shell joins a quoted part with what follows, so
    // 'dir/ca'.key means dir/ca.key. -nodes leaves the CA key without a passphrase; otherwise
    // openssl would stop to ask for one.
    ASSERT_EQ(testpki::Run("openssl req -x509 -new -newkey rsa:2048 -nodes -keyout " + ca + ".key -out " +
                               ca + ".pem -subj '/CN=Test CA' -days 30",
                           &said),
              0)
        << said;
    ASSERT_EQ(testpki::Run("openssl x509 -req -in '" + request.path + "' -CA " + ca + ".pem -CAkey " + ca +
                               ".key -days 30 -out '" + File("user.cer") + "'",
                           &said),
              0)
        << said;
    // No container is named here: the installer has only the certificate and must find the
    // matching key on the token by itself.
    EXPECT_EQ(InstallCertificateFile(File("user.cer"), context), kInstallAccepted);
    // One object of each class shows that the certificate joined the existing pair and that no
    // second public key was added.
    EXPECT_EQ(
        ContainerObjects(result.container),
        (std::map<CK_OBJECT_CLASS, int>{{CKO_CERTIFICATE, 1}, {CKO_PUBLIC_KEY, 1}, {CKO_PRIVATE_KEY, 1}}));
    const auto certificates = Certificates(result.container);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(Read(certificates[0], CKA_ID), key.id);
    ContainerKey again;
    // Looked up afresh after the install; the same handle means that the private key was kept, not
    // replaced.
    EXPECT_EQ(provider.GetKey(container, AT_KEYEXCHANGE, again), kCspOk);
    EXPECT_EQ(again.privateKey, key.privateKey);
}

// A key for signature alone answers to AT_SIGNATURE, one for both uses to AT_KEYEXCHANGE, and
// neither answers to the other spec.
TEST_F(GenerateTest, TheUsageDecidesTheKeySpec) {
    const struct {
        KeyUsageChoice usage;
        RequestFormat format;
        KeySpec spec;
        KeySpec absent;
    } cases[] = {
        {KeyUsageChoice::Signature, RequestFormat::Der, AT_SIGNATURE, AT_KEYEXCHANGE},
        {KeyUsageChoice::SignatureAndExchange, RequestFormat::Der, AT_KEYEXCHANGE, AT_SIGNATURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        KeyRequestResult result;
        ASSERT_EQ(GenerateKeyAndRequest(provider, Request(c.usage, c.format), result), kCspOk);
        std::string said;
        EXPECT_EQ(OpensslVerify(File("user.csr"), c.format, said), 0) << said;
        // Built from the name alone: GetKey is used here without a call to OpenContainer first.
        KeyContainer container{result.container};
        ContainerKey key;
        EXPECT_EQ(provider.GetKey(container, c.spec, key), kCspOk);
        EXPECT_EQ(provider.GetKey(container, c.absent, key), kCspNoKeyOfSpec);
    }
}

TEST_F(GenerateTest, RefusalsComeBeforeTheTokenIsAsked) {
    std::filesystem::create_directory(File("folder"));
    const struct {
        const char* what;
        std::function<void(KeyRequest&)> change;
        CspResult expected;
    } cases[] = {
        {"1024 bits", [](KeyRequest& r) { r.bits = 1024; }, kCspBadKeySize},
        {"8192 bits", [](KeyRequest& r) { r.bits = 8192; }, kCspBadKeySize},
        {"no CN", [](KeyRequest& r) { r.subject.commonName.clear(); }, kCspBadSubject},
        {"a missing folder", [&](KeyRequest& r) { r.path = File("missing/user.csr"); }, kCspRequestFileError},
        {"a folder for a file", [&](KeyRequest& r) { r.path = File("folder"); }, kCspRequestFileError},
        {"no file", [](KeyRequest& r) { r.path.clear(); }, kCspRequestFileError},
    };
    for (const auto& c : cases) {
        KeyRequest request = Request();
        c.change(request);
        KeyRequestResult result;
        // Cleared for each row, so that a count of zero speaks for this request only.
        wrap.clearLog();
        EXPECT_EQ(GenerateKeyAndRequest(provider, request, result), c.expected) << c.what;
        // The size, the subject and the path must all be checked before generation, so that a
        // mistyped field or a wrong folder costs no slow key generation and leaves nothing to
        // remove.
        EXPECT_EQ(wrap.calls("C_GenerateKeyPair"), 0u) << c.what;
    }
    // Never opened, so an otherwise good request must fail with kCspNotOpen.
    TokenProvider closed;
    KeyRequestResult result;
    EXPECT_EQ(GenerateKeyAndRequest(closed, Request(), result), kCspNotOpen);
    ContainerKey key;
    // The size limit also holds one level down, for callers that generate a pair without going
    // through GenerateKeyAndRequest.
    EXPECT_EQ(provider.GenerateRsaKeyPair({"c"}, 1024, KeyUsageChoice::Signature, "l", key), kCspBadKeySize);
}

// Where the request file's name becomes a folder while the token signs: the write fails after the key exists.
std::string g_blockedPath;
// The hook is a plain function and cannot capture the path, hence the global. The folder appears
// only at C_Sign, after the early path check has passed. C_Sign is called twice, but creating a
// folder that already exists just returns false.
void BlockTheRequestFile(const char* entry) {
    if (std::string_view(entry) == "C_Sign") {
        std::filesystem::create_directory(g_blockedPath);
    }
}

// Each row breaks a later step than generation or generation itself, and the same must hold after
// all of them: the cause is reported, no key object is left and no request file exists.
TEST_F(GenerateTest, AFailureAfterAnyStepLeavesNoKeyBehind) {
    const struct {
        const char* what;
        const char* entry; // the entry that fails, or null for the file
        // Which call of that entry fails, counting from 1: the private key's CKA_ID is set by the
        // first C_SetAttributeValue and the public key's by the second.
        unsigned long nth;
        // Both the code injected and the code GenerateKeyAndRequest must return, so the cleanup
        // may not replace the first error with a result of its own.
        CK_RV rv;
        // With kFaultWrapForward the call still reaches the token and only its answer is changed
        // to a failure; with 0 the token does not carry it out. That is how a pair can exist
        // although generation was reported as failed.
        unsigned flags;
    } cases[] = {
        {"token pulled out during generation", "C_GenerateKeyPair", 1, CKR_DEVICE_REMOVED, 0},
        {"the answer lost, the pair stored", "C_GenerateKeyPair", 1, CKR_DEVICE_REMOVED, kFaultWrapForward},
        {"the private key's CKA_ID refused", "C_SetAttributeValue", 1, CKR_FUNCTION_FAILED, 0},
        {"the public key's CKA_ID refused", "C_SetAttributeValue", 2, CKR_DEVICE_ERROR, 0},
        {"signing refused", "C_SignInit", 1, CKR_KEY_FUNCTION_NOT_PERMITTED, 0},
        // Forwarded: a failed C_Sign ends the operation in the token, as the standard has it.
        {"the signature refused", "C_Sign", 2, CKR_FUNCTION_FAILED, kFaultWrapForward},
        {"the file not writable", nullptr, 0, kCspRequestFileError, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const KeyRequest request = Request();
        if (c.entry != nullptr) {
            wrap.fail(c.entry, c.nth, c.rv, c.flags);
        } else {
            g_blockedPath = request.path;
            wrap.setHooks(nullptr, BlockTheRequestFile);
        }
        KeyRequestResult result;
        EXPECT_EQ(GenerateKeyAndRequest(provider, request, result), c.rv);
        // Takes away the fault and the hook before the token is searched, so Keys() sees its real
        // state and the next row starts clean.
        wrap.reset();
        // Counts every key on the token, not just those of one container. No key is imported in
        // this test, so the total must be zero.
        EXPECT_EQ(Keys(), 0u);
        // Asks for a regular file rather than for anything at the path, because in the last row a
        // folder stands there by design.
        EXPECT_FALSE(std::filesystem::is_regular_file(request.path));
        // Clears the folder the last row made; where nothing exists, remove returns false and does
        // no harm.
        std::filesystem::remove(request.path);
    }
}

TEST(KeyRequestTextTest, OutcomesNameTheirTextAndFillItIn) {
    KeyRequest request;
    request.subject = FullSubject();
    request.path = "/tmp/yêu cầu.csr";
    EXPECT_EQ(KeyRequestOutcomeKey(kCspOk, request), LangKey::kRequestDone);
    EXPECT_EQ(Utf16ToUtf8(KeyRequestOutcomeText(kCspOk, request)),
              "Tạo khóa và yêu cầu chứng thư thành công! Yêu cầu đã được lưu vào tệp /tmp/yêu cầu.csr");
    EXPECT_EQ(KeyRequestOutcomeKey(kCspRequestFileError, request), LangKey::kRequestFileNotWritten);

    // A blank CN has a text of its own. The result code does not say which field was bad, so the
    // text has to be worked out from the subject in the request.
    request.subject.commonName = " ";
    EXPECT_EQ(KeyRequestOutcomeKey(kCspBadSubject, request), LangKey::kRequestNoCommonName);
    request.subject.commonName = "A";
    // The number is still 0101234567-001, which fits a tax code but not a citizen id because of
    // the dash. The field at fault is thus the number, and the text calls it by its kind, CCCD.
    request.subject.idKind = SubjectIdKind::CitizenId;
    EXPECT_EQ(Utf16ToUtf8(KeyRequestOutcomeText(kCspBadSubject, request)),
              "Trường CCCD của thông tin chủ thể không hợp lệ.");

    const struct {
        // Either the token's own CKR_ code, one of the kCsp codes, or kCspOpenFailed with a
        // further value combined into it.
        CspResult result;
        LangKey key;
    } byCode[] = {
        {kCspBadKeySize, LangKey::kRequestBadKeySize},
        {CKR_KEY_SIZE_RANGE, LangKey::kRequestBadKeySize},
        {CKR_DEVICE_REMOVED, LangKey::kRequestTokenRemoved},
        {kCspOpenFailed | 2, LangKey::kRequestTokenRemoved},
        {CKR_DEVICE_MEMORY, LangKey::kRequestTokenFull},
        {CKR_USER_NOT_LOGGED_IN, LangKey::kRequestNotLoggedIn},
        {CKR_FUNCTION_FAILED, LangKey::kRequestTokenRefused},
        {kCspInternal, LangKey::kRequestFailed},
    };
    for (const auto& c : byCode) {
        // The subject is still the invalid one from above, which must not matter: for these codes
        // the result alone decides the text, and different codes may share one.
        EXPECT_EQ(KeyRequestOutcomeKey(c.result, request), c.key) << std::hex << c.result;
        EXPECT_FALSE(KeyRequestOutcomeText(c.result, request).empty());
    }
}

} // namespace
