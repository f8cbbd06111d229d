// The certificates page, worked through its controls, with the middleware set to the bridge and the
// bridge to SoftHSM2: an imported PFX shows as one key container and its certificate opens in the viewer.
#include "base/utf.h"
#include "csp/pfx_import.h"
#include "pages/certificate_viewer.h"
#include "pages/certificates_page.h"
#include "tests/pages/page_fixture.h"
#include "tests/support/test_pki.h"
#include "widgets/dir_tree_ctrl.h"

#include <QLabel>
#include <QTest>
#include <QTreeWidgetItem>
#include <dlfcn.h>
#include <filesystem>

namespace {

constexpr int kPinField = 130;
constexpr int kViewButton = 131;
constexpr char kPfxPassword[] = "pfx-pass";

class BridgePageTest : public pagetest::PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        testpki::WriteFile(Path("softhsm2.conf"), "directories.tokendir = " + Path("tokens") +
                                                      "\nobjectstore.backend = file\nlog.level = ERROR\n");
        std::filesystem::create_directory(Path("tokens"));
        setenv("SOFTHSM2_CONF", Path("softhsm2.conf").c_str(), 1);
        setenv("IXA_BRIDGE_MODULE", IXA_SOFTHSM2_MODULE, 1);
        // See bridge_test.cpp: SoftHSM2 stays mapped for the leak checker.
        static void* const pinned = dlopen(IXA_SOFTHSM2_MODULE, RTLD_NOW | RTLD_NODELETE);
        (void)pinned;
        testsupport::SoftTokenEnvironment::UseMiddleware(IXA_BRIDGE_PATH);
        ASSERT_EQ(testpki::Run(std::string(IXA_SOFTHSM2_UTIL) +
                               " --init-token --free --label 'Page Test' --so-pin " + pagetest::kSoPin +
                               " --pin " + pagetest::kUserPin + " >/dev/null"),
                  0);
        SetCertificateViewerHookForTests(
            [this](CertificateViewer& viewer) { viewed.push_back(viewer.IssuedTo()->text()); });
    }
    void TearDown() override {
        SetCertificateViewerHookForTests({});
        if (void* handle = dlopen(IXA_BRIDGE_PATH, RTLD_NOW | RTLD_NOLOAD)) {
            CK_FUNCTION_LIST* f = nullptr;
            auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
            if (get != nullptr && get(&f) == CKR_OK) {
                f->C_Finalize(nullptr);
            }
            dlclose(handle);
        }
    }
    std::string Path(const std::string& name) const { return env.directory() + "/" + name; }

    std::vector<QString> viewed;
};

TEST_F(BridgePageTest, AnImportedPfxShowsAsOneContainerAndItsCertificateOpens) {
    const testpki::KeyPtr key = testpki::PoolRsaKey(0);
    const testpki::CertPtr cert = testpki::MakeCertificate(key.get(), "Nguyen Van B-MST:0202");
    testpki::WriteFile(Path("user.pfx"), testpki::Pkcs12(key.get(), cert.get(), {}, kPfxPassword));
    std::string errorText;
    std::uint32_t errorCode = 0;
    ASSERT_TRUE(ImportPfxToToken(errorText, errorCode, Utf8ToUtf16Bytewise(pagetest::kUserPin),
                                 Path("user.pfx"), Utf8ToUtf16Bytewise(kPfxPassword)))
        << errorText;

    auto* page = CreatePage<CCertificates>();
    page->ResetToLoginView();
    ShowPage(page);
    Type(page, kPinField, pagetest::kUserPin);
    ExpectNoBox([&] { PressKey(page, kPinField, Qt::Key_Return); });
    ASSERT_EQ(page->m_loggedIn, 1);

    // One group: the certificate's name, its container, and the certificate with both keys below it.
    CDirTreeCtrl* tree = page->Tree();
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    QTreeWidgetItem* group = tree->topLevelItem(0);
    EXPECT_EQ(group->text(0), "Nguyen Van B");
    ASSERT_EQ(group->childCount(), 1);
    QTreeWidgetItem* container = group->child(0);
    EXPECT_GE(container->text(0).size(), 5);
    QStringList leaves;
    for (int i = 0; i < container->childCount(); ++i) {
        leaves << container->child(i)->text(0);
    }
    EXPECT_EQ(leaves, (QStringList{pagetest::Text(LangKey::kCertificateLeaf),
                                   pagetest::Text(LangKey::kPrivateKeyLeaf),
                                   pagetest::Text(LangKey::kPublicKeyLeaf)}));

    QTreeWidgetItem* certificate = container->child(0);
    tree->scrollToItem(certificate);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(certificate).center());
    ASSERT_TRUE(page->Control(kViewButton)->isEnabled());
    ExpectNoBox([&] { Click(page, kViewButton); });
    EXPECT_EQ(viewed, std::vector<QString>{"Nguyen Van B-MST:0202"});
}

} // namespace
