#pragma once

// The list of named proxies of Proxy.ini, with add, edit and delete.

#include "ui/AddEditProxyfrm.h"

#include <QDialog>
#include <filesystem>
#include <functional>

class QPushButton;
class QTreeWidget;

namespace ravix::ui {

class TProxyManagerForm final : public QDialog {
    Q_OBJECT
public:
    TProxyManagerForm(TProxyServerManager& manager, std::filesystem::path proxyFile, TProxyDialogEnv env,
                      QWidget* parent = nullptr);

    void Reload();
    void AddProxy();
    void EditSelected();
    void DeleteSelected();

    // Runs the add/edit dialog (tests drive it before it is shown).
    std::function<void(TFormAddEditProxy&)> OnEditDialog;

private:
    void RunEditDialog(std::optional<TProxyEntry> editing);
    void UpdateButtons();

    TProxyServerManager& manager_;
    std::filesystem::path proxyFile_;
    TProxyDialogEnv env_;
    QTreeWidget* lvProxyList_ = nullptr;
    QPushButton* btnEdit_ = nullptr;
    QPushButton* btnDelete_ = nullptr;
};

} // namespace ravix::ui
