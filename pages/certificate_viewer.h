// CertificateViewer: one certificate of the token shown the way people know it from system
// certificate viewers. A General tab with whom it was issued to and by, its validity and its
// purposes, and whether it can be used: a status line with an image (valid, expiring, expired, not
// yet valid) and, when the token holds its private key, a line that says so; a Details tab listing
// every field and extension, with the selected row's full value in a read-only box below and a button
// that saves the certificate to a file (DER, or PEM when that filter is chosen); a certification path
// tab with the chain the verifier built, root first, the link it stopped at marked, and its answer.
// Every text comes from the language file; the fields from ReadCertificateFields, the status and the
// path from the shared core (admin/certificate_status.h, admin/certification_path.h).
//
// The certificates page calls ShowCertificate, which runs the dialog modally. Tests construct the
// viewer directly, or set a hook that receives it in place of exec().
#pragma once

#include "admin/certification_path.h"
#include "base/openssl_ptr.h"
#include "x509/certificate_fields.h"

#include <QDialog>
#include <ctime>
#include <functional>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;

// What the viewer knows of the certificate from the token and the machine.
struct CertificateSurroundings {
    // The certificate's key container holds its private key (HoldsPrivateKey).
    bool privateKeyHeld = false;
    // The token's certificates, the untrusted intermediates of the path; read while the viewer is built.
    std::vector<const X509*> tokenCertificates;
    TrustSources trust = SettingsTrust();
    // The moment the status and the path are judged at; 0 for the present.
    std::time_t now = 0;
};

class CertificateViewer : public QDialog {
    Q_OBJECT
public:
    // Keeps a copy of `cert`; the caller's may go away.
    explicit CertificateViewer(const X509& cert, QWidget* parent = nullptr,
                               const CertificateSurroundings& surroundings = {});
    ~CertificateViewer() override;

    QTabWidget* Tabs() const { return m_tabs; }
    QLabel* IssuedTo() const { return m_issuedTo; }
    QLabel* IssuedBy() const { return m_issuedBy; }
    QLabel* Validity() const { return m_validity; }
    QLabel* Purposes() const { return m_purposes; }
    // The status line: its image (one of 1052-1055) and its text; the private key line is null when
    // the token does not hold the key.
    QLabel* StatusImage() const { return m_statusImage; }
    QLabel* Status() const { return m_status; }
    QLabel* PrivateKeyLine() const { return m_privateKeyLine; }
    // The path as a tree, root at the top and the certificate deepest; the failed link carries the
    // warning image and the result as its tooltip. Below it the verifier's answer.
    QTreeWidget* PathTree() const { return m_pathTree; }
    QLabel* PathResult() const { return m_pathResult; }
    // Column 0 the field's name, column 1 its one-line value.
    QTreeWidget* FieldList() const { return m_fieldList; }
    QPlainTextEdit* FieldValue() const { return m_fieldValue; }
    QPushButton* SaveButton() const { return m_saveButton; }

    // Dates as the viewer shows them: local time, day first.
    static QString LocalTimeText(std::time_t time);
    // The save dialog's filters; DER comes first and is the one it starts with.
    static QString DerFilter();
    static QString PemFilter();
    // `fileName` with the first extension of `filter` added when it has none and nothing stands there yet.
    static QString WithFilterExtension(const QString& fileName, const QString& filter);

public slots:
    // Asks for a file name and a format, writes the certificate; a failed write shows an error. A name
    // given without an extension gets the chosen format's, asking before it replaces a file.
    void OnSaveToFile();

private:
    QWidget* BuildGeneralTab(const CertificateGeneral& general, const CertificateSurroundings& surroundings,
                             std::time_t now);
    QWidget* BuildPathTab(const CertificateSurroundings& surroundings, std::time_t now);
    QWidget* BuildDetailsTab(const std::vector<CertificateField>& fields);
    void OnFieldSelected();

    X509Ptr m_cert;
    QTabWidget* m_tabs = nullptr;
    QLabel* m_issuedTo = nullptr;
    QLabel* m_issuedBy = nullptr;
    QLabel* m_validity = nullptr;
    QLabel* m_purposes = nullptr;
    QLabel* m_statusImage = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_privateKeyLine = nullptr;
    QTreeWidget* m_pathTree = nullptr;
    QLabel* m_pathResult = nullptr;
    QTreeWidget* m_fieldList = nullptr;
    QPlainTextEdit* m_fieldValue = nullptr;
    QPushButton* m_saveButton = nullptr;
};

// Shows `cert` in a modal viewer titled with the text of key 13, owned by `owner`. A null certificate
// (a slot whose value did not decode) shows instead that the certificate cannot be read.
void ShowCertificate(QWidget* owner, const X509* cert, const CertificateSurroundings& surroundings = {});

// For tests: while set, ShowCertificate hands the viewer to `hook` instead of running it; an empty
// hook restores the modal run.
void SetCertificateViewerHookForTests(std::function<void(CertificateViewer&)> hook);
