#include "widgets/qt_texts_translator.h"

QtTextsTranslator::QtTextsTranslator(const std::vector<Entry>& entries,
                                     std::function<QString(int key)> lookup, QObject* parent)
    : QTranslator(parent), m_lookup(std::move(lookup)) {
    for (const Entry& entry : entries) {
        m_keys.insert({QByteArray(entry.context), QByteArray(entry.source)}, entry.key);
    }
}

QString QtTextsTranslator::translate(const char* context, const char* source, const char* /*disambiguation*/,
                                     int /*n*/) const {
    if (context == nullptr || source == nullptr) {
        return {};
    }
    const auto found = m_keys.constFind({QByteArray::fromRawData(context, qstrlen(context)),
                                         QByteArray::fromRawData(source, qstrlen(source))});
    return found == m_keys.constEnd() ? QString() : m_lookup(*found);
}
