// QtTextsTranslator: answers the texts Qt's own widgets ask for (the file dialog, the standard buttons,
// the edit menus) from the program's language file, so no English is left between our texts. Qt ships no
// Vietnamese translation of its own.
//
// The widgets know no language file: whoever installs the translator gives each Qt text's context and
// source, exactly as Qt passes them to QCoreApplication::translate, with the function that looks up its
// text. A text the lookup leaves empty, and one not in the table, stay as Qt wrote them.
#pragma once

#include <QHash>
#include <QString>
#include <QTranslator>
#include <functional>
#include <utility>
#include <vector>

class QtTextsTranslator : public QTranslator {
public:
    struct Entry {
        const char* context;
        const char* source;
        int key; // handed to the lookup
    };

    QtTextsTranslator(const std::vector<Entry>& entries, std::function<QString(int key)> lookup,
                      QObject* parent = nullptr);

    bool isEmpty() const override { return m_keys.isEmpty(); }
    // The disambiguation is not looked at: the table names no source twice within a context.
    QString translate(const char* context, const char* source, const char* disambiguation = nullptr,
                      int n = -1) const override;

private:
    QHash<std::pair<QByteArray, QByteArray>, int> m_keys;
    std::function<QString(int)> m_lookup;
};
