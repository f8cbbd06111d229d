#include "bench/support/container_token.h"

#include "softtoken/admin.h"
#include "tests/support/test_pki.h"
#include "text/settings.h"
#include "token/operations.h"

#include <filesystem>
#include <stdexcept>
#include <stdlib.h>

ContainerToken::ContainerToken(int containers) : containers_(containers) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ixa-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("no temporary directory");
    }
    dir_ = pattern;
    setenv("IXA_SOFTTOKEN_DIR", dir_.c_str(), 1);
    setenv("IXA_SOFTTOKEN_SCRYPT_N", "16", 1); // the PIN derivation is not what is measured
    setenv("IXA_MIDDLEWARE", IXA_SOFTTOKEN_MODULE, 1);
    ReloadSettings();
    softtoken::NewTokenSettings tokenSettings;
    tokenSettings.soPin = "87654321";
    tokenSettings.userPin = "123456";
    tokenSettings.publicMemory = tokenSettings.privateMemory = 4 * 1024 * 1024;
    softtoken::CreateToken(dir_, tokenSettings);

    if (OpenTokenSession(context_) != kSessionOpen || LoginUser(context_, kUserPin) != kStatusOk) {
        throw std::runtime_error("no session on the software token");
    }
    FillContainers(context_, containers);
}

ContainerToken::~ContainerToken() {
    CloseMiddleware(context_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void FillContainers(TokenContext& context, int containers) {
    testpki::KeyPtr key = testpki::PoolRsaKey(0);
    for (int i = 0; i < containers; ++i) {
        const std::string container = "{6B2E5C8A-0C1D-4E2F-9A3B-" + std::to_string(100000000000 + i) + "}";
        testpki::CertOptions options;
        options.subject = {{"C", "VN", V_ASN1_PRINTABLESTRING},
                           {"ST", "Hà Nội"},
                           {"L", "Cầu Giấy"},
                           {"UID", "MST:0101234567"},
                           {"CN", "CÔNG TY CỔ PHẦN GIẢI PHÁP SỐ " + std::to_string(i) + " - MST:0101234567"}};
        testpki::CertPtr cert = testpki::MakeCertificate(key.get(), options);
        testpki::KeyObjects keys;
        keys.container = container;
        keys.label = "key " + std::to_string(i);
        if (testpki::PutCertificate(context.functionList, context.session, cert.get(), container) != CKR_OK ||
            testpki::PutRsaKey(context.functionList, context.session, key.get(), keys) != CKR_OK) {
            throw std::runtime_error("cannot fill the token");
        }
    }
}
