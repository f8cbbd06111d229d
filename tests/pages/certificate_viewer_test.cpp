// The certificate viewer: what its tabs show, the selected field's full value, saving the certificate
// in both encodings, and ShowCertificate for a certificate that did not decode. No token is needed.
#include "admin/certificate_status.h"
#include "pages/certificate_viewer.h"
#include "pages/page_texts.h"
#include "tests/support/shell_text.h"
#include "tests/support/test_pki.h"
#include "widgets/file_dialog.h"
#include "widgets/message_box.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <optional>
#include <ostream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Builds certificates in memory with fixed contents, opens the viewer on them and drives it with
// real mouse clicks, then compares labels, rows and saved files with expected values. File and
// message dialogs are answered from queues: a test queues the answer before the click that needs
// it and afterwards takes the record of what was shown, so nothing carries over to the next check.
// Status and path tests pass the moment, the key flag and the trust sources in
// CertificateSurroundings. PrintTo lets a failed comparison print a QString as readable text; it
// stands outside the unnamed namespace because the test library finds it by QString's own, global
// namespace.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Both ends are fixed instants, so the validity texts and the one-second steps around each end can
// be worked out from them. They lie 731 days less one second apart.
constexpr std::time_t kNotBefore = 1797314400; // 2026-12-15 06:00:00 UTC
constexpr std::time_t kNotAfter = 1860472799;  // 2028-12-15 05:59:59 UTC

// The subject is listed in encoding order, country first, while the viewer's subject text runs the
// other way. Its common name carries non-ASCII letters and angle brackets to exercise text
// encoding and markup handling. The issuer's name differs, so a mix-up of the two labels would
// show.
testpki::CertPtr MakeCert() {
    testpki::KeyPtr key = testpki::PoolRsaKey(0);
    testpki::DetailedCertOptions options;
    options.subject = {
        {"C", "VN", V_ASN1_PRINTABLESTRING}, {"UID", "MST:0101234567"}, {"CN", "Phạm Thị Hương <Kế toán>"}};
    options.issuer = {{"C", "VN", V_ASN1_PRINTABLESTRING}, {"CN", "Ixa CA"}};
    options.notBefore = kNotBefore;
    options.notAfter = kNotAfter;
    options.extensions = {{"keyUsage", "critical,digitalSignature,nonRepudiation"},
                          {"extendedKeyUsage", "clientAuth"},
                          {"subjectKeyIdentifier", "hash"}};
    return testpki::MakeDetailedCertificate(key.get(), options);
}

// The row whose name is the text of `key`, or null.
QTreeWidgetItem* Row(const CertificateViewer& viewer, LangKey key) {
    // Matches the whole text of column 0 exactly. A name found twice gives null just as a missing
    // one does, so a non-null row also proves that the name is unique.
    const QList<QTreeWidgetItem*> found = viewer.FieldList()->findItems(PageText(key), Qt::MatchExactly, 0);
    return found.size() == 1 ? found.front() : nullptr;
}

// Selects a row the way a user does, so the viewer's own selection handling runs. The details tab
// must be current and the row scrolled into view first: the click goes to the centre of the row's
// rectangle in viewport coordinates, which lies outside the visible area for a row further down.
// The viewer has to be shown already.
void ClickRow(CertificateViewer& viewer, QTreeWidgetItem* item) {
    QTreeWidget* list = viewer.FieldList();
    viewer.Tabs()->setCurrentIndex(1);
    list->scrollToItem(item);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
}

// A null `read`, which is what a failed decode returns, counts as different, so callers need no
// check of their own. Neither certificate is freed here.
bool SameCertificate(X509* read, X509* original) {
    return read != nullptr && X509_cmp(read, original) == 0;
}

// Works on a viewer that is never shown: labels, tab titles and rows are all read straight after
// construction.
TEST(CertificateViewer, ShowsTheGeneralTabAndEveryField) {
    testpki::CertPtr cert = MakeCert();
    QWidget owner;
    CertificateViewer viewer(*cert, &owner);
    EXPECT_EQ(viewer.windowTitle(), PageText(LangKey::kCertificateLeaf));
    EXPECT_FALSE(PageText(LangKey::kCertificateLeaf).isEmpty());
    EXPECT_TRUE(viewer.isModal());
    EXPECT_EQ(viewer.parentWidget(), &owner);
    ASSERT_EQ(viewer.Tabs()->count(), 3);
    EXPECT_EQ(viewer.Tabs()->tabText(0), PageText(LangKey::kGeneralTab));
    EXPECT_EQ(viewer.Tabs()->tabText(1), PageText(LangKey::kDetailsTab));
    EXPECT_EQ(viewer.Tabs()->tabText(2), QStringLiteral("Đường dẫn chứng thư"));
    EXPECT_EQ(viewer.SaveButton()->text(), QStringLiteral("Lưu vào tệp…"));

    // Names from the certificate are plain text, never markup.
    EXPECT_EQ(viewer.IssuedTo()->text(), QStringLiteral("Phạm Thị Hương <Kế toán>"));
    // The common name ends in a part in angle brackets. Read as rich text, that part would be
    // taken for a tag and vanish from the label.
    EXPECT_EQ(viewer.IssuedTo()->textFormat(), Qt::PlainText);
    EXPECT_EQ(viewer.IssuedBy()->text(), QStringLiteral("Ixa CA"));
    EXPECT_EQ(viewer.Validity()->text(),
              PageText(LangKey::kValidFromTo) + u' ' + CertificateViewer::LocalTimeText(kNotBefore) + u' ' +
                  PageText(LangKey::kValidUntil) + u' ' + CertificateViewer::LocalTimeText(kNotAfter));
    EXPECT_EQ(viewer.Purposes()->text(),
              QStringLiteral("• Chữ ký số\n• Chống chối bỏ\n• Xác thực máy khách"));

    const CertificateFields fields = ReadCertificateFields(*cert);
    QTreeWidget* list = viewer.FieldList();
    // One row for each decoded detail: the list neither drops a field nor adds one of its own.
    ASSERT_EQ(list->topLevelItemCount(), static_cast<int>(fields.details.size()));
    EXPECT_EQ(list->headerItem()->text(0), PageText(LangKey::kFieldColumn));
    EXPECT_EQ(list->headerItem()->text(1), PageText(LangKey::kValueColumn));
    for (LangKey key :
         {LangKey::kVersion, LangKey::kSerialNumber, LangKey::kSignatureAlgorithm, LangKey::kSignatureHash,
          LangKey::kIssuer, LangKey::kValidFrom, LangKey::kValidTo, LangKey::kSubject, LangKey::kPublicKey,
          LangKey::kPublicKeyParameters, LangKey::kKeyUsage, LangKey::kExtendedKeyUsage,
          LangKey::kSubjectKeyId, LangKey::kThumbprintSha1, LangKey::kThumbprintSha256}) {
        SCOPED_TRACE(KeyNumber(key));
        EXPECT_FALSE(PageText(key).isEmpty());
        EXPECT_NE(Row(viewer, key), nullptr);
    }
    EXPECT_EQ(Row(viewer, LangKey::kVersion)->text(1), QStringLiteral("V3"));
    EXPECT_EQ(Row(viewer, LangKey::kValidFrom)->text(1), CertificateViewer::LocalTimeText(kNotBefore));
    EXPECT_EQ(Row(viewer, LangKey::kValidTo)->text(1), CertificateViewer::LocalTimeText(kNotAfter));
    // The hex in brackets is the key usage byte: digitalSignature is the top bit, 0x80, and
    // nonRepudiation the next, 0x40, which together give c0.
    EXPECT_EQ(Row(viewer, LangKey::kKeyUsage)->text(1), QStringLiteral("Chữ ký số, Chống chối bỏ (c0)"));
    // The expected text is built here from Qt alone, in the machine's own time zone. This pins the
    // format that the comparisons above take from LocalTimeText itself, and it holds in whatever
    // zone the test runs.
    EXPECT_EQ(CertificateViewer::LocalTimeText(kNotBefore),
              QDateTime::fromSecsSinceEpoch(kNotBefore)
                  .toLocalTime()
                  .toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")));
}

TEST(CertificateViewer, SelectingARowShowsItsFullValue) {
    testpki::CertPtr cert = MakeCert();
    CertificateViewer viewer(*cert);
    viewer.show();
    EXPECT_TRUE(viewer.FieldValue()->isReadOnly());
    // Nothing is selected when the viewer opens, so the value box stays empty until the first
    // click.
    EXPECT_TRUE(viewer.FieldValue()->toPlainText().isEmpty());

    // One attribute a line, quoted where the subject string quotes it.
    ClickRow(viewer, Row(viewer, LangKey::kSubject));
    // The lines run from the common name to the country, the reverse of the order MakeCert
    // encodes. The UID attribute appears under its dotted number, and the angle brackets are what
    // put the common name in quotes.
    EXPECT_EQ(
        viewer.FieldValue()->toPlainText(),
        QStringLiteral(
            "CN = \"Phạm Thị Hương <Kế toán>\"\nOID.0.9.2342.19200300.100.1.1 = MST:0101234567\nC = VN"));
    ClickRow(viewer, Row(viewer, LangKey::kValidTo));
    EXPECT_EQ(viewer.FieldValue()->toPlainText(), CertificateViewer::LocalTimeText(kNotAfter));
    ClickRow(viewer, Row(viewer, LangKey::kPublicKey));
    // The start of a DER RSA public key: a sequence of 0x010a = 266 bytes, then an integer of
    // 0x0101 = 257 bytes whose leading 00 keeps a 2048-bit modulus positive.
    EXPECT_TRUE(viewer.FieldValue()->toPlainText().startsWith(QStringLiteral("30 82 01 0a 02 82 01 01 00")));
    // The 4 header bytes and 266 content bytes make 270. That fills 16 lines and leaves 14 bytes
    // for a 17th, so there are 16 line breaks and none at the end.
    EXPECT_EQ(viewer.FieldValue()->toPlainText().count(u'\n'), 16); // 270 bytes in lines of 16
    viewer.hide();
}

TEST(CertificateViewer, SavesDerOrPemAsTheFilterSays) {
    testpki::CertPtr cert = MakeCert();
    CertificateViewer viewer(*cert);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    struct Case {
        const char* file;
        QString filter; // empty: the dialog's first filter
        bool pem;
    };
    const Case cases[] = {
        {"default.cer", {}, false},
        {"chosen.cer", CertificateViewer::DerFilter(), false},
        {"chứng thư.pem", CertificateViewer::PemFilter(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = dir.filePath(QString::fromUtf8(c.file));
        // Queued ahead of the click, because the click runs the whole save, dialog included,
        // before it returns.
        FileDialog::QueueFileName(path, c.filter);
        QTest::mouseClick(viewer.SaveButton(), Qt::LeftButton);
        EXPECT_TRUE(MessageBox::TakeShown().empty());
        const std::vector<FileDialog::Shown> shown = FileDialog::TakeShown();
        // One dialog per click; the record is taken in every round, so earlier rounds do not add
        // to the count.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_TRUE(shown[0].save);
        EXPECT_EQ(shown[0].owner, &viewer);
        EXPECT_EQ(shown[0].caption, PageText(LangKey::kSaveCertificateCaption));
        // The DER filter stands first, which is why the case without a chosen filter expects DER.
        EXPECT_EQ(shown[0].filter,
                  CertificateViewer::DerFilter() + QStringLiteral(";;") + CertificateViewer::PemFilter());

        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        X509* read = nullptr;
        if (c.pem) {
            EXPECT_TRUE(bytes.startsWith("-----BEGIN CERTIFICATE-----\n"));
            // The memory BIO reads from `bytes` without copying, so the array has to outlive it.
            BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
            read = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
        } else {
            const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
            // The decoder moves `p` past what it consumed. Finding it at the end of the data shows
            // that the file holds the certificate and nothing after it.
            read = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
            EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size());
        }
        EXPECT_TRUE(SameCertificate(read, cert.get()));
        X509_free(read);
    }

    // Cancelled: nothing written, nothing said.
    FileDialog::QueueFileName(QString());
    QTest::mouseClick(viewer.SaveButton(), Qt::LeftButton);
    EXPECT_TRUE(MessageBox::TakeShown().empty());
    // The three files are those of the cases above; the cancelled save added none.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 3);
}

// A name typed without an extension gets the chosen filter's first one; a name that has one, or that
// is a file already there, is kept. The extended name is asked about before it replaces a file.
TEST(CertificateViewer, AddsTheFiltersExtensionAndAsksBeforeReplacing) {
    testpki::CertPtr cert = MakeCert();
    CertificateViewer viewer(*cert);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Two files stand there beforehand: one that an added extension will run into, and one whose
    // bare name is itself an existing file.
    testpki::WriteFile(dir.filePath("kept.pem").toStdString(), std::string("old pem"));
    testpki::WriteFile(dir.filePath("bare").toStdString(), std::string("old bare"));

    const QString der = CertificateViewer::DerFilter();
    const QString pem = CertificateViewer::PemFilter();
    using Answer = MessageBox::Answer;
    const struct {
        const char* typed;
        QString filter;
        const char* written;                // where the certificate lands; null: nowhere
        std::optional<Answer> replace = {}; // the answer to the question, when one is asked
    } cases[] = {
        {"two_b_der", der, "two_b_der.cer"},
        {"default", {}, "default.cer"},
        {"two_b_pem", pem, "two_b_pem.pem"},
        {"named.crt", pem, "named.crt"},    // an extension of the user's own stays
        {"bare", der, "bare"},              // the file picked in the folder, as it is named
        {"kept", pem, nullptr, Answer::No}, // kept.pem exists: left alone on No
        {"kept", pem, "kept.pem", Answer::Yes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        FileDialog::QueueFileName(dir.filePath(QString::fromUtf8(c.typed)), c.filter);
        // An answer is queued only where a question is expected; the other cases must get by
        // without showing any box.
        if (c.replace) {
            MessageBox::QueueAnswer(*c.replace);
        }
        QTest::mouseClick(viewer.SaveButton(), Qt::LeftButton);
        // Exactly one file dialog, also after No: refusing the replacement ends the save and does
        // not ask for another name.
        ASSERT_EQ(FileDialog::TakeShown().size(), 1u);
        const std::vector<MessageBox::Shown> boxes = MessageBox::TakeShown();
        if (c.replace) {
            ASSERT_EQ(boxes.size(), 1u);
            // The question names the path with its extension, kept.pem, and not the "kept" that
            // was typed, so the user sees which file is at stake.
            EXPECT_EQ(boxes[0].text, PageText(LangKey::kOverwriteQuestion).arg(dir.filePath("kept.pem")));
            EXPECT_EQ(boxes[0].caption, PageText(LangKey::kMessageCaption));
            EXPECT_EQ(boxes[0].icon, MessageBox::Icon::Question);
            EXPECT_EQ(boxes[0].buttons, MessageBox::Buttons::YesNo);
            EXPECT_EQ(boxes[0].owner, &viewer);
        } else {
            EXPECT_TRUE(boxes.empty());
        }
        if (c.written != nullptr) {
            const std::string written = testsupport::ReadAll(dir.filePath(c.written).toStdString());
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. DER output is known by 30 82, a sequence with a two-byte length.
            EXPECT_EQ(written.rfind(c.filter == pem ? "-----BEGIN CERTIFICATE-----" : "\x30\x82", 0), 0u);
        }
    }
    // The names as typed must not exist beside the extended ones.
    EXPECT_FALSE(QFile::exists(dir.filePath("two_b_der")));
    EXPECT_FALSE(QFile::exists(dir.filePath("kept")));
    // Six in all: two_b_der.cer, default.cer, two_b_pem.pem, named.crt, bare and kept.pem. The
    // last two were there before, so replacing them adds nothing to the count.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 6);
}

TEST(CertificateViewer, TheFieldColumnFitsItsLongestName) {
    testpki::KeyPtr key = testpki::PoolRsaKey(0);
    testpki::DetailedCertOptions options;
    options.subject = {{"CN", "Column"}};
    options.issuer = options.subject;
    options.notBefore = kNotBefore;
    options.notAfter = kNotAfter;
    options.extensions = {{"crlDistributionPoints", "URI:http://crl.example.vn/ca.crl"},
                          {"subjectKeyIdentifier", "hash"}};
    testpki::CertPtr cert = testpki::MakeDetailedCertificate(key.get(), options);
    // A large font, as a user may choose, which no fixed width would hold.
    struct LargeFont {
        // Captured before the constructor body changes the application font. The destructor puts
        // it back even when an ASSERT leaves the test early, so later tests keep their metrics.
        QFont before = QApplication::font();
        LargeFont() {
            QFont large = before;
            // A font sized in pixels reports a point size of -1, so it is scaled by its pixel size
            // instead. Both branches use the same factor: 10 points become 18, 20 pixels become
            // 36.
            if (before.pointSizeF() > 0) {
                large.setPointSizeF(before.pointSizeF() * 1.8);
            } else {
                large.setPixelSize(before.pixelSize() * 9 / 5);
            }
            QApplication::setFont(large);
        }
        ~LargeFont() { QApplication::setFont(before); }
    } largeFont;
    // Created after the font change, so the column is measured with the large font, and destroyed
    // before the old font returns.
    CertificateViewer viewer(*cert);
    viewer.show();
    viewer.Tabs()->setCurrentIndex(1);
    QTreeWidget* list = viewer.FieldList();
    ASSERT_NE(Row(viewer, LangKey::kCrlDistributionPoints), nullptr);
    int longest = 0;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        // Measured in the list's own font over the rows actually present, so the expected width
        // follows the language and the font with no number written here.
        longest = std::max(longest, list->fontMetrics().horizontalAdvance(list->topLevelItem(i)->text(0)));
    }
    EXPECT_GE(longest, list->fontMetrics().horizontalAdvance(PageText(LangKey::kCrlDistributionPoints)));
    // The text and the item's margins on both sides.
    EXPECT_GE(list->columnWidth(0), longest + 2 * list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin));
    viewer.hide();
}

// A name the save cannot use, or must not replace, gives the error and leaves what stands there as it
// was: a link is not followed (not even a dangling one), a FIFO or a device is not opened.
TEST(CertificateViewer, AFailedOrRefusedWriteShowsAnErrorAndTouchesNothing) {
    testpki::CertPtr cert = MakeCert();
    CertificateViewer viewer(*cert);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string root = dir.path().toStdString();
    const std::string victim = root + "/victim.cer";
    // Known contents, so that a save which followed link.cer would show up as a change in this
    // file.
    testpki::WriteFile(victim, std::string("old contents"));
    ASSERT_EQ(symlink(victim.c_str(), (root + "/link.cer").c_str()), 0);
    ASSERT_EQ(symlink((root + "/nowhere.cer").c_str(), (root + "/dangling.cer").c_str()), 0);
    // Opening a FIFO for writing with no reader blocks, so a save that tried it would hang the
    // test instead of failing it.
    ASSERT_EQ(mkfifo((root + "/fifo.cer").c_str(), 0644), 0);
    // Beside the links and the FIFO: a folder that does not exist, a folder given as the file
    // itself, and a device on which every write fails for lack of space.
    std::vector<std::string> paths = {root + "/missing/folder/a.cer",
                                      root,
                                      root + "/link.cer",
                                      root + "/dangling.cer",
                                      root + "/fifo.cer",
                                      "/dev/full"};
    // Making a device node takes root, and may be refused even then; the case is then left out and
    // the test goes on. The numbers 1, 3 are those of the Linux null device. It is added last,
    // which the check on paths.back() below relies on.
    if (geteuid() == 0 && mknod((root + "/null.cer").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        paths.push_back(root + "/null.cer");
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        FileDialog::QueueFileName(QString::fromStdString(path));
        MessageBox::QueueAnswer(MessageBox::Answer::Ok);
        QTest::mouseClick(viewer.SaveButton(), Qt::LeftButton);
        const std::vector<MessageBox::Shown> boxes = MessageBox::TakeShown();
        // Just one box, the error: no question about replacing comes first, although several of
        // these names already exist.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].owner, &viewer);
        EXPECT_EQ(boxes[0].text, QStringLiteral("Không ghi được chứng thư số vào tệp."));
        EXPECT_EQ(boxes[0].caption, PageText(LangKey::kMessageCaption));
        EXPECT_EQ(boxes[0].icon, MessageBox::Icon::Error);
        EXPECT_EQ(boxes[0].buttons, MessageBox::Buttons::Ok);
    }
    EXPECT_FALSE(QFile::exists(QString::fromStdString(root + "/missing/folder/a.cer")));
    EXPECT_EQ(testsupport::ReadAll(victim), "old contents");
    // Writing through the dangling link would have created its target.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(root + "/nowhere.cer")));
    struct stat st {};
    // lstat looks at the entry itself. stat would follow the link to victim.cer and could not tell
    // whether the link still stands.
    ASSERT_EQ(lstat((root + "/link.cer").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat((root + "/fifo.cer").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (paths.back() == root + "/null.cer") {
        ASSERT_EQ(lstat(paths.back().c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    // No temporary file was left beside the targets.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Hidden | QDir::Files | QDir::System).filter(".tmp").size(), 0);
}

TEST(ShowCertificate, OpensTheViewerOrSaysTheCertificateCannotBeRead) {
    QWidget owner;
    int viewers = 0;
    QString title;
    QWidget* parent = nullptr;
    // The hook holds references to this test's locals, so it has to be cleared before the test
    // returns. Title and parent are copied inside it, so that nothing is read from the viewer
    // after ShowCertificate has come back.
    SetCertificateViewerHookForTests([&](CertificateViewer& viewer) {
        ++viewers;
        title = viewer.windowTitle();
        parent = viewer.parentWidget();
        EXPECT_EQ(viewer.IssuedTo()->text(), QStringLiteral("Phạm Thị Hương <Kế toán>"));
    });

    MessageBox::QueueAnswer(MessageBox::Answer::Ok);
    // Null stands for a certificate that did not decode: the error box appears and the hook's
    // counter stays at zero, so no viewer was opened.
    ShowCertificate(&owner, nullptr);
    const std::vector<MessageBox::Shown> boxes = MessageBox::TakeShown();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, &owner);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Không đọc được chứng thư số này."));
    EXPECT_EQ(boxes[0].caption, PageText(LangKey::kMessageCaption));
    EXPECT_EQ(boxes[0].icon, MessageBox::Icon::Error);
    EXPECT_EQ(viewers, 0);

    testpki::CertPtr cert = MakeCert();
    ShowCertificate(&owner, cert.get());
    EXPECT_EQ(viewers, 1);
    EXPECT_EQ(title, PageText(LangKey::kCertificateLeaf));
    EXPECT_EQ(parent, &owner);
    EXPECT_TRUE(MessageBox::TakeShown().empty());
    SetCertificateViewerHookForTests({});
}

// The status line at a pinned moment, for each state, with and without the private key on the token.
TEST(CertificateViewer, SaysWhetherTheCertificateCanBeUsed) {
    constexpr std::time_t kDay = 24 * 60 * 60;
    testpki::CertPtr cert = MakeCert();
    // The moments sit close to the boundaries. At kNotAfter - 10 * kDay + 1 there are 863999
    // seconds left, one short of ten days, and the text still says 10, so part of a day counts as
    // a whole one. Expired and not yet valid are each a single second outside the validity.
    const struct {
        const char* name;
        std::time_t now;
        int image;
        QString text;
        bool keyHeld;
    } kCases[] = {
        {"valid", kNotBefore + kDay, 1052, QStringLiteral("Chứng thư số còn hiệu lực."), true},
        {"expiring in 10 days", kNotAfter - 10 * kDay + 1, 1053,
         QStringLiteral("Chứng thư số sẽ hết hạn sau 10 ngày."), false},
        {"expired", kNotAfter + 1, 1054,
         QStringLiteral("Chứng thư số đã hết hạn từ ") + CertificateViewer::LocalTimeText(kNotAfter) + u'.',
         true},
        {"not yet valid", kNotBefore - 1, 1055,
         QStringLiteral("Chứng thư số chưa có hiệu lực (có hiệu lực từ ") +
             CertificateViewer::LocalTimeText(kNotBefore) + u')' + u'.',
         false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        CertificateSurroundings surroundings;
        // Stands in for the clock, so the state shown does not depend on the day the test is run.
        surroundings.now = c.now;
        surroundings.privateKeyHeld = c.keyHeld;
        CertificateViewer viewer(*cert, nullptr, surroundings);
        EXPECT_EQ(viewer.Status()->text(), c.text);
        EXPECT_EQ(viewer.Status()->textFormat(), Qt::PlainText);
        // The picture is identified by the number kept in its imageId property; the next check
        // makes sure that an image was really loaded for it.
        EXPECT_EQ(viewer.StatusImage()->property("imageId").toInt(), c.image);
        EXPECT_FALSE(viewer.StatusImage()->pixmap().isNull());
        // Without the key the line does not exist at all, so code using PrivateKeyLine() must
        // expect null and not an empty label.
        if (c.keyHeld) {
            ASSERT_NE(viewer.PrivateKeyLine(), nullptr);
            EXPECT_EQ(viewer.PrivateKeyLine()->text(),
                      QStringLiteral("Token có khóa bí mật của chứng thư số này."));
        } else {
            EXPECT_EQ(viewer.PrivateKeyLine(), nullptr);
        }
    }
}

// The path tab over a scratch trust folder: the chain root first, and the link that failed marked.
TEST(CertificateViewer, ShowsTheCertificationPathAndTheVerifiersAnswer) {
    // The CA has a key of its own, different from the leaf's, so the leaf's signature can be
    // checked only with the CA certificate.
    testpki::KeyPtr caKey = testpki::PoolRsaKey(1);
    testpki::DetailedCertOptions ca;
    ca.subject = {{"C", "VN", V_ASN1_PRINTABLESTRING}, {"CN", "Ixa CA"}};
    // The CA's validity reaches 1000 seconds beyond the leaf's at both ends, so its dates cannot
    // be what fails the path.
    ca.notBefore = kNotBefore - 1000;
    ca.notAfter = kNotAfter + 1000;
    // Without the CA flag and the right to sign certificates, a verifier would not accept this
    // certificate as an issuer.
    ca.extensions = {{"basicConstraints", "critical,CA:TRUE"}, {"keyUsage", "critical,keyCertSign"}};
    testpki::CertPtr caCert = testpki::MakeDetailedCertificate(caKey.get(), ca);
    testpki::KeyPtr key = testpki::PoolRsaKey(0);
    testpki::DetailedCertOptions leaf;
    leaf.subject = {{"CN", "Phạm Thị Hương"}};
    // Name and signature both have to fit: the leaf's issuer equals the CA's subject, and the CA's
    // key signs it.
    leaf.issuer = ca.subject;
    leaf.signer = caKey.get();
    leaf.notBefore = kNotBefore;
    leaf.notAfter = kNotAfter;
    testpki::CertPtr cert = testpki::MakeDetailedCertificate(key.get(), leaf);
    QTemporaryDir trusted;
    ASSERT_TRUE(trusted.isValid());
    testpki::WriteFile(trusted.filePath(QStringLiteral("ca.pem")).toStdString(), testpki::Pem(caCert.get()));

    for (const bool caTrusted : {true, false}) {
        SCOPED_TRACE(caTrusted ? "trusted" : "untrusted");
        CertificateSurroundings surroundings;
        surroundings.now = kNotBefore + 100;
        // The CA is among the token's certificates in both rounds, so the path has the same two
        // links either way and only the trust in its root differs.
        surroundings.tokenCertificates = {caCert.get()};
        surroundings.trust = TrustSources{false, caTrusted ? trusted.path().toStdString() : std::string()};
        CertificateViewer viewer(*cert, nullptr, surroundings);
        QTreeWidget* tree = viewer.PathTree();
        // Asserted before item 0 is used. The root is the single top item, and the viewed
        // certificate hangs below it as its child.
        ASSERT_EQ(tree->topLevelItemCount(), 1);
        const QTreeWidgetItem* root = tree->topLevelItem(0);
        EXPECT_EQ(root->text(0), QStringLiteral("Ixa CA"));
        ASSERT_EQ(root->childCount(), 1);
        const QTreeWidgetItem* child = root->child(0);
        EXPECT_EQ(child->text(0), QStringLiteral("Phạm Thị Hương"));
        EXPECT_EQ(child->childCount(), 0);
        const QString answer =
            caTrusted ? PageText(LangKey::kPathTrusted) : PageText(LangKey::kPathUntrustedRoot);
        EXPECT_EQ(viewer.PathResult()->text(), answer);
        // A link without a fault shows its subject as the tooltip; the one that failed shows the
        // verifier's answer instead. In the untrusted round that is the root, while the leaf keeps
        // its subject.
        EXPECT_EQ(root->toolTip(0), caTrusted ? QStringLiteral("CN=Ixa CA, C=VN") : answer);
        EXPECT_EQ(child->toolTip(0), QStringLiteral("CN=Phạm Thị Hương"));
    }
}

} // namespace
