/*
 * Chooses the locale for Qt's built-in texts and loads Qt's qtbase translation for it from Qt's
 * translations folder.
 */
#include "ui/Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace ravix::ui {

QLocale QtTextLocale(const QLocale& user) {
    return user.language() == QLocale::Chinese ? user : QLocale(QLocale::Chinese, QLocale::China);
}

std::unique_ptr<QTranslator> InstallQtTranslations(const QLocale& locale) {
    auto translator = std::make_unique<QTranslator>();
    // Returns null when no matching file loads and when installing fails; the pointer owns the
    // installed translator.
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator.get())) {
        return nullptr;
    }
    return translator;
}

} // namespace ravix::ui
