// CKeyRequestDialog: asks what a new key pair on the token and its certificate request are to be: the
// subject field by field (CN, O, OU, L, S, C, E, and an identity number with its kind), the key size,
// what the key may be used for, the request's format and the file it goes to; or, for a keys-only group
// selected on the page, the request for that group's key pair.
//
// The certificates page runs it with DoModal before it generates anything. OK is refused, with a
// message naming the field, while the subject is one the request cannot carry (CheckRequestSubject) or
// no file is named; the dialog then stays open with that field focused. A file named "….csr" or "….der"
// is renamed when the other format is chosen. Texts are taken as typed: nothing is trimmed or
// normalised, so a Vietnamese name goes into the request as the user wrote it.
#pragma once

#include "csp/certificate_request.h"

#include <QDialog>
#include <functional>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class CKeyRequestDialog : public QDialog {
    Q_OBJECT
public:
    explicit CKeyRequestDialog(QWidget* parent);

    // Runs the dialog modally; QDialog::Accepted after an OK the checks let through.
    int DoModal();

    // Offers the key pair of the keys-only group `groupName` (its container `container`) instead of a
    // new one: an option, unchecked at first, that when checked makes the request for that pair and
    // disables the key size and usage, which the pair has already.
    void OfferGroupKeyPair(const QString& groupName, const std::u16string& container);

    // What the controls hold, as GenerateKeyAndRequest takes it.
    KeyRequest Request() const;

    // The edit field of a subject field (SubjectField::Id: the identity number); null for None.
    QLineEdit* SubjectEdit(SubjectField field) const;
    // The label in front of it, whose text names the field in a refusal.
    QLabel* SubjectLabel(SubjectField field) const;
    QComboBox* IdKindBox() const { return m_idKind; }
    QComboBox* KeySizeBox() const { return m_keySize; }
    QComboBox* UsageBox() const { return m_usage; }
    QCheckBox* GroupKeyPairBox() const { return m_groupKeyPair; }
    QComboBox* FormatBox() const { return m_format; }
    QLineEdit* PathEdit() const { return m_path; }
    QPushButton* BrowseButton() const { return m_browse; }
    QPushButton* OkButton() const { return m_ok; }
    QPushButton* CancelButton() const { return m_cancel; }

    // The save dialog's filters: PEM requests (*.csr) and DER requests (*.der).
    static QString PemFilter();
    static QString DerFilter();

    // For tests: while set, DoModal shows the dialog without a modal loop and hands it to `hook`, which
    // answers it through its controls; a dialog the hook leaves open counts as cancelled. An empty hook
    // restores the modal run.
    static void SetModalHookForTests(std::function<void(CKeyRequestDialog&)> hook);

public slots:
    void accept() override;
    // Asks for the file with the filter of the chosen format first; the filter picked there chooses
    // the format, and a name without an extension gets that format's.
    void OnBrowse();

private:
    // The subject field whose text is refused, or the path; null when OK may go through.
    QWidget* RefusedControl(QString& fieldName) const;

    QLineEdit* m_subject[8] = {};
    QLabel* m_subjectLabel[8] = {};
    QComboBox* m_idKind;
    QCheckBox* m_groupKeyPair;
    std::u16string m_groupContainer;
    QComboBox* m_keySize;
    QComboBox* m_usage;
    QComboBox* m_format;
    QLineEdit* m_path;
    QString m_confirmedPath; // the name the save dialog last returned (it asked before replacing)
    QLabel* m_pathLabel;
    QPushButton* m_browse;
    QPushButton* m_ok;
    QPushButton* m_cancel;
};
