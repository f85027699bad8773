#pragma once

// A plain log-in window: account, password, "remember". It only collects what
// the user typed; the main window starts the log-in thread with it.

#include <QDialog>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace ravix::ui {

struct TAccountLogin {
    std::string Account{};
    std::string Password{};
    bool Remember = false;
};

class TAccountLoginDialog final : public QDialog {
    Q_OBJECT
public:
    // `accounts` are the saved names (the last one preselected with `preset`'s password).
    TAccountLoginDialog(const std::vector<std::string>& accounts, const TAccountLogin& preset,
                        QWidget* parent);

    [[nodiscard]] TAccountLogin Value() const;

private:
    QComboBox* account_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* remember_ = nullptr;
};

} // namespace ravix::ui
