// A key pair generated on the token and a PKCS#10 certificate request for it, signed by the token: the
// private key never leaves it. The CA's answer goes back to the key with InstallCertificateFile.
#pragma once
#include "csp/provider.h"

// What the key may be used for: a signature key only (AT_SIGNATURE: the private key signs), or
// signature and key exchange (AT_KEYEXCHANGE: the private key signs and decrypts/unwraps).
enum class KeyUsageChoice { Signature, SignatureAndExchange };

// The identity number Vietnamese CAs put in the subject's UID, with its prefix.
enum class SubjectIdKind { None, TaxCode /* "MST:" */, PersonalId /* "CMND:" */, CitizenId /* "CCCD:" */ };

// The subject, typed field by field; all UTF-8. Empty optional fields are left out of the name.
struct RequestSubject {
    std::string commonName;         // CN, required
    std::string organization;       // O
    std::string organizationalUnit; // OU
    std::string locality;           // L
    std::string state;              // S (ST)
    std::string country = "VN";     // C, two letters or empty
    std::string email;              // E (emailAddress)
    SubjectIdKind idKind = SubjectIdKind::None;
    std::string idValue; // the number, without its prefix
};

enum class RequestFormat { Pem, Der };

struct KeyRequest {
    RequestSubject subject;
    unsigned bits = 2048; // 2048, 3072 or 4096
    KeyUsageChoice usage = KeyUsageChoice::Signature;
    RequestFormat format = RequestFormat::Pem;
    std::string path; // where the request is written (replaced atomically)
    // Empty: a new key pair in a new container. A name: the request is for the key pair that container
    // holds already, and `bits` and `usage` are not used.
    std::string container;
};

// The first field of the subject that cannot go into a request, or None.
enum class SubjectField {
    None,
    CommonName,
    Organization,
    OrganizationalUnit,
    Locality,
    State,
    Country,
    Email,
    Id
};
SubjectField CheckRequestSubject(const RequestSubject& subject);

struct KeyRequestResult {
    std::string container; // the new container's name
    ByteString request;    // the bytes written to the file
};

// With the provider open and the user's PIN presented: a new container (name as OpenNewContainer gives
// it), a key pair generated on the token into it (label = the CN, CKA_ID = SHA-1 of the modulus, as
// ImportRsaKey writes them), a request signed by the token (SHA256-RSA through C_Sign), written to
// `request.path`. When anything fails after the key exists, its objects are destroyed again, so no
// half-made container stays. Returns 0 or the CK_RV / kCsp… code of the step that failed; a file that
// cannot be written gives kCspRequestFileError (0x8C50000C), a subject CheckRequestSubject refuses
// kCspBadSubject (0x8C50000D), a size other than the three kCspBadKeySize (0x8C50000E).
// Blocking and slow (seconds for 4096 bits): the window calls it on a worker thread.
//
// With `request.container` set, no key is generated: the request is for the container's key pair (its
// key-exchange key, else its signature key), for a request lost to a crash or a renewal with the same
// key. The pair is made whole first (TokenProvider::CompleteKey: a missing public key or identifier is
// written), so the file is written only for a complete pair; nothing is destroyed when a later step
// fails. kCspNoSuchContainer or kCspNoKeyOfSpec when the container holds no private key.
//
// Either way a temporary file that an earlier run killed in the middle of its write left beside the
// file (RemoveStrayTemporaries) is removed first.
CspResult GenerateKeyAndRequest(TokenProvider& provider, const KeyRequest& request, KeyRequestResult& out);

// The two halves of GenerateKeyAndRequest, for a key that is on the token already.
//
// The request for `key` (its modulus and exponent as GetKey reads them), signed by the token with the
// key's private key, as PEM ("CERTIFICATE REQUEST") or DER bytes.
CspResult SignRequest(TokenProvider& provider, const ContainerKey& key, const RequestSubject& subject,
                      RequestFormat format, ByteString& out);
// Replaces the file at `path` with `bytes` through the guarded writer (base/file_writer.h): a temporary
// file in the same folder, flushed to the disk, then renamed over it, so the file is either the old one
// or the whole new one; only a regular file is replaced, never a link, a device or a FIFO; the mode is
// 0666 less the umask. kCspRequestFileError on any failure, with the temporary file removed.
CspResult WriteRequestFile(const std::string& path, const ByteString& bytes);
