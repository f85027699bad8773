#pragma once

// Qt's own texts (standard buttons, the file chooser, the text field menus)
// in the program's language, from the translations the system installs.

#include <QLocale>
#include <QTranslator>
#include <memory>

namespace ravix::ui {

// The language Qt's texts are shown in: the user's own when it is a Chinese
// one (zh_TW keeps its script), the program's (zh_CN) otherwise.
QLocale QtTextLocale(const QLocale& user);
// Loads and installs Qt's translations for `locale`; null when the system has none.
// The translator must outlive every window.
std::unique_ptr<QTranslator> InstallQtTranslations(const QLocale& locale);

} // namespace ravix::ui
