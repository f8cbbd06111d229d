// ixa-admin list, show-cert and export-cert: the certificates page's tree, its viewer, and saving a
// certificate from it.
#include "admin/certificate_status.h"
#include "admin/containers.h"
#include "admin/token_choice.h"
#include "base/utf.h"
#include "cli/command_support.h"
#include "text/lang_text.h"
#include "x509/certificate_fields.h"
#include "x509/subject_name.h"

#include <ctime>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace cli {

namespace {

// Gives a certificate's time field as UTC text such as 2025-03-01T00:00:00Z. A null field, or one
// OpenSSL can't parse, gives an empty string instead of an error, so one bad date doesn't stop a
// listing.
std::string TimeText(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
        return {};
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The same format for the system's time type. gmtime_r rather than a local-time call is what makes
// the closing Z true; a time it can't break down gives an empty string.
std::string TimeText(std::time_t time) {
    std::tm tm{};
    if (gmtime_r(&time, &tm) == nullptr) {
        return {};
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Whether the certificate is in date now: for scripts a word ("valid", "expiring", "expired",
// "not-yet-valid") with the days left or the date it speaks of, for people the window's sentence.
void AddStatus(Value& to, const X509& cert, bool json) {
    const ValidityStatus status = CertificateValidity(cert, std::time(nullptr));
    // For people the whole answer is one sentence under "status", with the date worked into it.
    // The return keeps the script members below out of their report.
    if (!json) {
        to.add("status", Utf16ToUtf8(ValidityText(status, Utf8ToUtf16Bytewise(TimeText(status.date)))));
        return;
    }
    to.add("status", ValidityWord(status.state));
    // Each state brings its own extra member: "expiring" has daysLeft, "expired" and
    // "not-yet-valid" have statusDate, and "valid" has neither. A script must therefore read the
    // status word before it looks for the others.
    if (status.state == ValidityState::kExpiring) {
        to.add("daysLeft", static_cast<long long>(status.daysLeft));
    } else if (status.state != ValidityState::kValid) {
        to.add("statusDate", TimeText(status.date));
    }
}

// The hash covers the certificate's whole DER encoding, so it names this one certificate, not its
// key or its subject. When hashing fails the result is empty, and CertificateSummary still adds
// the member.
std::string Sha1Thumbprint(const X509& cert) {
    // Sized for the largest digest OpenSSL has; X509_digest sets the length really used, 20 bytes
    // for SHA-1, and just those are turned into text.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(&cert, EVP_sha1(), digest, &size) != 1) {
        return {};
    }
    return Utf16ToUtf8(HexBytes(digest, size, u""));
}

Value CertificateSummary(const X509* cert, bool json) {
    Value summary;
    // Null stands for a certificate object that is there but could not be read. Its summary holds
    // "readable": false and nothing else, while a readable certificate has no such member, so
    // scripts can test for its presence.
    if (cert == nullptr) {
        summary.add("readable", false);
        return summary;
    }
    summary.add("subject", Utf16ToUtf8(SubjectString(X509_get_subject_name(cert))));
    summary.add("issuer", Utf16ToUtf8(SubjectString(X509_get_issuer_name(cert))));
    summary.add("validFrom", TimeText(X509_get0_notBefore(cert)));
    summary.add("validTo", TimeText(X509_get0_notAfter(cert)));
    AddStatus(summary, *cert, json);
    summary.add("sha1", Sha1Thumbprint(*cert));
    return summary;
}

// The certificate of the --container argument, after the login and the listing.
const X509& ChosenCertificate(const Arguments& args, TokenContext& context, std::u16string& container) {
    // Handed back through the parameter because both callers need the name again for their
    // reports.
    container = ContainerArgument(args);
    OpenAndLogIn(args, context);
    TokenListing listing;
    // Has to run before the lookup: the certificate is then taken from the shared table, not from
    // this local listing.
    ReadTokenObjects(context, listing);
    const X509* cert = ContainerCertificate(TheCertificateTable(), container);
    // Thrown here so that the callers can use the reference without a null check. They don't own
    // the certificate and must not free it.
    if (cert == nullptr) {
        throw Error(kExitRefused, Text(LangKey::kCliNoReadableCertificate, {Utf16ToUtf8(container)}));
    }
    return *cert;
}

} // namespace

void RunList(const Arguments& args, Value& report) {
    TokenContext context;
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    // PKCS#11 shows private objects to a logged-in session only; without the login, private keys
    // could be missing from the counts and the URIs.
    LogIn(context, info, ReadSecretText(args, kUserPin));
    const p11::Uri tokenUri = TokenUri(info);
    report.add("uri", p11::FormatUri(tokenUri));
    // As the groups, what could be read of the token.
    std::vector<ObjectIdentity> objects;
    // Read once for the whole token and filtered for each group below, so the number of groups
    // doesn't multiply the reading. Without --uris this extra pass is spared.
    if (args.has("--uris")) {
        ReadObjectIdentities(context, objects);
    }
    Value groups = Value::Array();
    for (const ContainerGroup& group : ReadContainerGroups(context)) {
        Value entry;
        entry.add("name", Utf16ToUtf8(group.name));
        entry.add("container", Utf16ToUtf8(group.container));
        // Two different cases: a group without a certificate gets no "certificate" member at all,
        // while one whose certificate could not be read gets a summary saying so, through the null
        // pointer.
        if (group.hasCertificate) {
            entry.add("certificate",
                      CertificateSummary(group.certificate != nullptr ? group.certificate->get() : nullptr, args.json));
        }
        entry.add("privateKeys", static_cast<long long>(group.Count(ObjectKind::kPrivateKey)));
        entry.add("publicKeys", static_cast<long long>(group.Count(ObjectKind::kPublicKey)));
        if (args.has("--uris")) {
            Value uris = Value::Array();
            for (const ObjectIdentity& object : objects) {
                if (object.container != group.container) {
                    continue;
                }
                // Starts from a copy of the token's own URI, so each object's URI names both the
                // token and the object on it.
                p11::Uri uri = tokenUri;
                uri.type = p11::UriTypeOf(object.objectClass);
                // An empty label or id is left out, not written as an empty attribute: an
                // attribute that is missing from a PKCS#11 URI sets no condition, whereas an empty
                // one would be something to match.
                if (!object.label.empty()) {
                    uri.object = object.label;
                }
                if (!object.id.empty()) {
                    uri.id = object.id;
                }
                uris.push(Value::String(p11::FormatUri(uri)));
            }
            entry.add("uris", std::move(uris));
        }
        // The entry is moved into the array, so everything about the group has to be added before
        // this point.
        groups.push(std::move(entry));
    }
    report.add("groups", std::move(groups));
}

void RunShowCert(const Arguments& args, Value& report) {
    TokenContext context;
    std::u16string container;
    // The reference is used down to the end of the command, for the fields, the status and the
    // private key test.
    const X509& cert = ChosenCertificate(args, context, container);
    const CertificateFields fields = ReadCertificateFields(cert);

    Value general;
    general.add("issuedTo", Utf16ToUtf8(fields.general.issuedTo));
    general.add("issuedBy", Utf16ToUtf8(fields.general.issuedBy));
    Value purposes = Value::Array();
    for (const std::u16string& purpose : fields.general.purposes) {
        purposes.push(Value::String(Utf16ToUtf8(purpose)));
    }
    general.add("purposes", std::move(purposes));
    AddStatus(general, cert, args.json);
    const std::optional<std::vector<ContainerObject>> objects = ReadContainerObjects(context);
    if (objects) { // left out when the token could not be read whole
        // Since an incomplete reading leaves the member out, false here means that the token was
        // read and no matching private key was found; scripts should treat a missing member as
        // unknown.
        general.add("privateKeyOnToken", HoldsPrivateKey(*objects, container, cert));
    }
    report.add("container", Utf16ToUtf8(container));
    report.add("general", std::move(general));

    // A field may appear twice (two extensions known only by their OID), which a JSON object cannot
    // hold: scripts get a list of fields, people the viewer's "name: value" rows.
    Value details = args.json ? Value::Array() : Value::Object();
    for (const CertificateField& field : fields.details) {
        // A field with a known label is shown in the user's language, any other under its OID. In
        // JSON such a row has the OID both as "field" and as "oid".
        const std::string name = field.labelKey ? Text(*field.labelKey) : Utf16ToUtf8(field.oid);
        if (args.json) {
            Value row;
            row.add("field", name);
            // Just the fields that have an OID get this member. It doesn't change with the
            // language, which makes it a better key for scripts than "field".
            if (!field.oid.empty()) {
                row.add("oid", Utf16ToUtf8(field.oid));
            }
            row.add("value", Utf16ToUtf8(field.value));
            row.add("critical", field.critical);
            details.push(std::move(row));
        } else {
            details.add(name, Utf16ToUtf8(field.value));
        }
    }
    report.add("fields", std::move(details));
}

void RunExportCert(const Arguments& args, Value& report) {
    TokenContext context;
    std::u16string container;
    const X509& cert = ChosenCertificate(args, context, container);
    std::string bytes;
    // The string serves as a plain byte buffer. DER is binary and may hold zero bytes, so it is
    // copied by its range and not as a C string.
    if (args.has("--pem")) {
        bytes = CertificatePem(cert);
    } else {
        const std::vector<std::uint8_t> der = CertificateDer(cert);
        bytes.assign(der.begin(), der.end());
    }
    // Checked before anything is written, so a failed encoding can't replace an existing file with
    // an empty one.
    if (bytes.empty()) {
        throw Error(kExitFile, Text(LangKey::kCliCertificateNotEncoded));
    }
    const std::string path = args.get("-o");
    // Without a file name, or with "-", the certificate itself goes to standard output. That path
    // returns early, and the members about the file are left to the other one.
    if (path.empty() || path == "-") {
        WriteStandardOutput(bytes);
        // A full disk under `> back.cer` must not end in success with a short or empty file.
        if (const int error = CloseStandardOutput(); error != 0) {
            throw Error(kExitFile, StandardOutputFailure(error));
        }
        report.add("quiet", true); // the certificate is the output
        return;
    }
    WriteOutputFile(path, bytes, Text(LangKey::kCertificateNotWritten));
    report.add("file", path);
    report.add("format", args.has("--pem") ? "PEM" : "DER");
    // Counts the bytes as written, so the same certificate gives a larger number as PEM than as
    // DER.
    report.add("bytes", static_cast<long long>(bytes.size()));
}

} // namespace cli
