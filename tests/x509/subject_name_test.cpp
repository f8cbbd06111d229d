// The texts a certificate is shown by: subject strings and display names.
//
// The subject strings follow the X.500 form of the platform's certificate tools, as documented:
//   https://learn.microsoft.com/en-us/windows/win32/api/wincrypt/nf-wincrypt-certnametostrw
//     (CERT_X500_NAME_STR: "OID." for types without a key; values quoted when they hold leading or
//     trailing white space or one of , + = " \n < > # ; with inner quotes doubled;
//     CERT_NAME_STR_REVERSE_FLAG reverses the RDNs; " + " between the values of one RDN)
//   https://learn.microsoft.com/en-us/windows/win32/api/wincrypt/nf-wincrypt-certstrtonamew
//     (Remarks: the X.500 keys CN, L, O, OU, E, C, S, STREET, T, G, I, SN, DC and their OIDs)
//   https://learn.microsoft.com/en-us/windows/win32/api/wincrypt/ns-wincrypt-cert_rdn_attr
//     (CERT_RDN_T61_STRING values are decoded as UTF-8 first, as 8-bit characters when that fails)
//   https://library.thedatadungeon.com/msdn-1998-06/Crypto/devdoc/live/crypto2/certhelp_73ea.content.htm
//     (empty strings are quoted; strings with consecutive spaces are not; OCTET STRING and encoded
//     values in hexadecimal, for example #0A56CF)
#include "tests/support/test_pki.h"
#include "x509/subject_name.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using testpki::Bytes;
using testpki::Name;

// --- SubjectString ---------------------------------------------------------------------------------

struct NameCase {
    const char* what;
    Name name;
    std::u16string text;
};

const NameCase kNameCases[] = {
    {"RDNs come out in reverse order",
     {{"C", "VN", V_ASN1_PRINTABLESTRING}, {"O", "Test"}, {"CN", "Nguyen Van A"}},
     u"CN=Nguyen Van A, O=Test, C=VN"},
    {"multi-valued RDN joined by +",
     {{"C", "VN", V_ASN1_PRINTABLESTRING}, {"CN", "Ann"}, {"OU", "Bob", V_ASN1_UTF8STRING, true}},
     u"CN=Ann + OU=Bob, C=VN"},
    {"tax code in UID",
     {{"C", "VN", V_ASN1_PRINTABLESTRING},
      {"UID", "MST:0101234567"},
      {"CN", "CÔNG TY CỔ PHẦN ABC"},
      {"ST", "Hà Nội"}},
     u"S=Hà Nội, CN=CÔNG TY CỔ PHẦN ABC, OID.0.9.2342.19200300.100.1.1=MST:0101234567, C=VN"},
    {"Vietnamese in UTF8String", {{"CN", "Nguyễn Thị Ánh Tuyết"}}, u"CN=Nguyễn Thị Ánh Tuyết"},
    {"Vietnamese in BMPString", {{"CN", "Trần Văn Đức", V_ASN1_BMPSTRING}}, u"CN=Trần Văn Đức"},
    {"UniversalString beyond the BMP",
     {{"CN", "Đặng \U0001F600", V_ASN1_UNIVERSALSTRING}},
     u"CN=Đặng \U0001F600"},
    {"T61String that is not UTF-8, one byte per character",
     {{"O", "Müller & Söhne", V_ASN1_T61STRING}},
     u"O=Müller & Söhne"},
    {"E, S, STREET, L",
     {{"emailAddress", "a@ixa.vn", V_ASN1_IA5STRING}, {"ST", "HCM"}, {"street", "1 Le Loi"}, {"L", "Q1"}},
     u"L=Q1, STREET=1 Le Loi, S=HCM, E=a@ixa.vn"},
    {"DC, SERIALNUMBER",
     {{"DC", "vn", V_ASN1_IA5STRING},
      {"DC", "ixa", V_ASN1_IA5STRING},
      {"serialNumber", "CMND:012345678", V_ASN1_PRINTABLESTRING}},
     u"SERIALNUMBER=CMND:012345678, DC=ixa, DC=vn"},
    {"T, G, I, SN, OU",
     {{"OU", "IT"}, {"title", "Dr"}, {"GN", "An"}, {"initials", "N.A."}, {"SN", "Le"}},
     u"SN=Le, I=N.A., G=An, T=Dr, OU=IT"},
    {"types without a key",
     {{"postalCode", "100000"}, {"1.2.3.4.5", "x"}},
     u"OID.1.2.3.4.5=x, OID.2.5.4.17=100000"},
    {"comma quoted", {{"CN", "A, B"}}, u"CN=\"A, B\""},
    {"plus quoted", {{"CN", "A+B"}}, u"CN=\"A+B\""},
    {"equals quoted", {{"CN", "A=B"}}, u"CN=\"A=B\""},
    {"quote quoted and doubled", {{"CN", "say \"hi\""}}, u"CN=\"say \"\"hi\"\"\""},
    {"line feed quoted", {{"CN", "A\nB"}}, u"CN=\"A\nB\""},
    {"less than quoted", {{"CN", "A<B"}}, u"CN=\"A<B\""},
    {"greater than quoted", {{"CN", "A>B"}}, u"CN=\"A>B\""},
    {"number sign quoted", {{"CN", "#1"}}, u"CN=\"#1\""},
    {"semicolon quoted", {{"CN", "A;B"}}, u"CN=\"A;B\""},
    {"leading space quoted", {{"CN", " A"}}, u"CN=\" A\""},
    {"trailing space quoted", {{"CN", "A "}}, u"CN=\"A \""},
    {"inner spaces not quoted", {{"CN", "A  B-C:D/E"}}, u"CN=A  B-C:D/E"},
    {"empty value quoted", {{"O", ""}, {"CN", "A"}}, u"CN=A, O=\"\""},
    {"no RDN at all", {}, u""},
};

TEST(SubjectString, FormatsNamesLikeThePlatformTools) {
    testpki::KeyPtr key = testpki::PoolRsaKey(0);
    for (const NameCase& c : kNameCases) {
        SCOPED_TRACE(c.what);
        const Bytes der = testpki::DerName(c.name);
        EXPECT_EQ(SubjectString(der), c.text);

        // The same name decoded, and as the subject of a certificate.
        const unsigned char* p = der.data();
        X509_NAME* decoded = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(SubjectString(decoded), c.text);
        X509_NAME_free(decoded);
        if (!c.name.empty()) {
            testpki::CertOptions options;
            options.subject = c.name;
            options.issuer = {{"CN", "Issuer"}};
            testpki::CertPtr cert = testpki::MakeCertificate(key.get(), options);
            EXPECT_EQ(SubjectString(X509_get_subject_name(cert.get())), c.text);
        }
    }
}

// Encodings OpenSSL would not build: hand-made DER.
Bytes Tlv(std::uint8_t tag, const Bytes& contents) {
    Bytes out{tag};
    if (contents.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(contents.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(contents.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(contents.size()));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
// One RDN of one attribute.
Bytes Rdn(const Bytes& oid, const Bytes& value) {
    return Tlv(0x31, Tlv(0x30, Cat({Tlv(0x06, oid), value})));
}
Bytes NameOf(std::initializer_list<Bytes> rdns) {
    return Tlv(0x30, Cat(rdns));
}
const Bytes kCn = {0x55, 0x04, 0x03};
const Bytes kCountry = {0x55, 0x04, 0x06};
const Bytes kOid1234 = {0x2A, 0x03, 0x04};
Bytes Utf8(const std::string& s) {
    return Tlv(0x0C, Bytes(s.begin(), s.end()));
}

TEST(SubjectString, ValuesThatAreNotPlainStringsAndBrokenBlobs) {
    const Bytes simple = NameOf({Rdn(kCn, Utf8("A"))});
    Bytes trailing = simple;
    trailing.push_back(0x00);
    Bytes truncated = simple;
    truncated.pop_back();
    const Bytes longValue(200, 'x');

    const struct {
        const char* what;
        Bytes der;
        std::u16string text;
    } cases[] = {
        {"OCTET STRING in hex", NameOf({Rdn(kOid1234, Tlv(0x04, {0x0A, 0x56, 0xCF}))}),
         u"OID.1.2.3.4=#0A56CF"},
        {"INTEGER as its whole encoding", NameOf({Rdn(kCn, Tlv(0x02, {0x05}))}), u"CN=#020105"},
        {"BMPString surrogate pair", NameOf({Rdn(kCn, Tlv(0x1E, {0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00}))}),
         u"CN=A\U0001F600"},
        {"T61String holding UTF-8",
         NameOf({Rdn(kCn, Tlv(0x14, Bytes{'H', 0xC3, 0xA0, ' ', 'N', 0xE1, 0xBB, 0x99, 'i'}))}),
         u"CN=H\u00E0 N\u1ED9i"},
        {"UTF8String byte that starts no sequence", NameOf({Rdn(kCn, Utf8("Ph\xE1m"))}), u"CN=Ph\u00E1m"},
        {"long form length", NameOf({Rdn(kCn, Utf8(std::string(longValue.begin(), longValue.end())))}),
         u"CN=" + std::u16string(200, u'x')},
        {"a NUL ends the text", NameOf({Rdn(kCountry, Utf8("VN")), Rdn(kCn, Utf8(std::string("ab\0cd", 5)))}),
         u"CN=ab"},
        {"empty blob", {}, u""},
        {"not a name", {0x01, 0x02, 0x03}, u""},
        {"trailing byte", trailing, u""},
        {"truncated", truncated, u""},
        {"odd BMPString", NameOf({Rdn(kCn, Tlv(0x1E, {0x00, 0x41, 0x00}))}), u""},
        {"empty RDN", NameOf({Tlv(0x31, {})}), u""},
        {"indefinite length", {0x30, 0x80, 0x00, 0x00}, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SubjectString(c.der), c.text);
    }
    EXPECT_EQ(SubjectString(static_cast<const X509_NAME*>(nullptr)), u"");
}

// --- CertificateDisplayName ------------------------------------------------------------------------

TEST(CertificateDisplayName, CutsTheCommonNameAtItsSuffixes) {
    const struct {
        std::u16string_view subject;
        std::u16string_view name;
    } cases[] = {
        {u"CN=ABC-MST:0101, O=X, C=VN", u"ABC"},
        {u"CN=ABC - MST:0101, C=VN", u"ABC "},
        {u"CN=ABC-CMT:12-MST:34, C=VN", u"ABC"},
        {u"CN=ABC", u"ABC"},
        {u"O=X, C=VN", u""},
        {u"CN=\"A, B\", O=X", u"\"A"},              // quoting is not undone
        {u"CN=ABC - CMT:012345678, C=VN", u"ABC "}, // the spaced form of the second cut
        {u"CN=A- MST:1-MST:2", u"A- MST:1"},        // "-MST:" is looked for first
        {u"CN=Nguyễn Văn An, O=Ixa", u"Nguyễn Văn An"},
        {u"OID.0.9.2342.19200300.100.1.1=MST:1, CN=Công ty A", u"Công ty A"},
        {u"CN=", u""},
        {u"E=cn@x.vn, CN= Spaced ", u" Spaced "}, // no trimming
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CertificateDisplayName(c.subject), c.name)
            << std::string(c.subject.begin(), c.subject.end());
    }
}

} // namespace
