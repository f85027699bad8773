// ravix: the desktop program. One runs per data folder; a later start hands
// its links to the running one and brings its window forward.

#include "app/AppMessages.h"
#include "app/AppState.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "platform/AppPaths.h"
#include "platform/PowerOff.h"
#include "platform/SharedMailbox.h"
#include "platform/Shell.h"
#include "platform/SingleInstance.h"
#include "session/ClientCmdUnit.h"
#include "ui/NewTaskfrm.h"
#include "ui/RavixMainFrm.h"
#include "ui/Translations.h"
#include "ui/UiText.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ravix;

// What the browser add-on runs after it filled the browser mailbox.
constexpr std::string_view kBrowserMailSwitch = "--browser-mail";

bool IsHiddenSwitch(std::string arg) {
    std::transform(arg.begin(), arg.end(), arg.begin(), [](unsigned char c) { return std::tolower(c); });
    return arg == "-m" || arg == "/m";
}

// A box asked for while a dialog is open belongs over that dialog; the main
// window may be hidden in the tray, where a box would open at the screen's corner.
QWidget* BoxParent(QWidget* window) {
    if (QWidget* modal = QApplication::activeModalWidget()) {
        return modal;
    }
    return window != nullptr && window->isVisible() ? window : nullptr;
}

TDMHooks DialogHooks(QWidget*& window, TDM*& dm) {
    TDMHooks hooks;
    hooks.CreateTask.ShowNewTaskDialog = [&window, &dm](TDownTaskParam& param) {
        return dm != nullptr && ui::ShowNewTaskDialog(param, ui::NewTaskEnvFor(*dm), window);
    };
    hooks.CreateTask.AskYesNo = [&window](const std::string& text, const std::string& caption) {
        return QMessageBox::question(BoxParent(window), ui::Q(caption), ui::Q(text)) == QMessageBox::Yes;
    };
    hooks.CreateTask.ShowHintBox = [&window](const std::string& text, const std::string& caption) {
        QMessageBox::information(BoxParent(window),
                                 caption.empty() ? QStringLiteral("Ravix") : ui::Q(caption), ui::Q(text));
    };
    hooks.CreateTask.BringToFront = [&window] {
        if (window != nullptr) {
            window->raise();
            window->activateWindow();
        }
    };
    return hooks;
}

int Run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool hidden = std::any_of(args.begin(), args.end(), IsHiddenSwitch);
    std::filesystem::path dataDir;
    try {
        dataDir = AppDataDir();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravix: no data folder: %s\n", e.what());
        return 1;
    }

    TSingleInstance instance(InstanceSocketPath(dataDir));
    if (!instance.Acquire()) {
        // The running program takes the first argument (as it would a link
        // another program hands it) and comes forward.
        TInstanceRequest request;
        request.Kind = TInstanceRequestKind::Activate;
        if (!args.empty() && args.front() == kBrowserMailSwitch) {
            request.Kind = TInstanceRequestKind::BrowserMail;
        } else if (!args.empty() && !IsHiddenSwitch(args.front())) {
            request.Kind = TInstanceRequestKind::HandOverLinks;
            request.Links = {args.front()};
        }
        if (!TSingleInstance::Send(instance.SocketPath(), request)) {
            std::fprintf(stderr, "ravix: another ravix uses %s and did not answer\n", dataDir.c_str());
            return 1;
        }
        if (request.Kind == TInstanceRequestKind::HandOverLinks) {
            TInstanceRequest activate;
            TSingleInstance::Send(instance.SocketPath(), activate);
        }
        return 0;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ravix"));
    QApplication::setQuitOnLastWindowClosed(false);
    // The installed icon (desktop/ravix.svg) names the windows and the tray.
    QGuiApplication::setDesktopFileName(QStringLiteral("ravix"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("ravix")));
    // Standard buttons and dialogs speak the program's language.
    const std::unique_ptr<QTranslator> qtTexts =
        ui::InstallQtTranslations(ui::QtTextLocale(QLocale::system()));
    QWidget* window = nullptr;
    TDMOptions options;
    // The UDP client serves peers and the session: only for a configured service.
    options.EnableUdp = LoadRegistrationHosts(dataDir / TSystemParam::kFileName).Configured();
    TDM* dmForDialogs = nullptr;
    TDM dm(options, DialogHooks(window, dmForDialogs));
    dmForDialogs = &dm;
    TSystemPowerOff powerOff;
    TDesktopShell shell;
    ui::TMainFormOptions formOptions;
    formOptions.StartHidden = hidden;
    TSharedMailbox mailbox;
    formOptions.Mailbox = &mailbox;
    int code = 0;
    {
        ui::TRavixMainForm form(dm, powerOff, shell, formOptions);
        window = &form;
        // The listener runs on a thread of its own: what it takes reaches the
        // window as messages.
        instance.Listen([](const TInstanceRequest& request) {
            if (request.Kind == TInstanceRequestKind::HandOverLinks) {
                for (const std::string& link : request.Links) {
                    AppMessages().Post(WM_COPYDATA, 0, 0, link);
                }
            } else if (request.Kind == TInstanceRequestKind::BrowserMail) {
                AppMessages().Post(WM_BROWSER_MAIL, 0, 0);
            } else if (request.Kind == TInstanceRequestKind::Activate) {
                AppMessages().Post(WM_ACTIVATE_MAIN, 0, 0);
            } else {
                AppMessages().Post(WM_CLOSE, 10, 10);
            }
            return true;
        });
        for (const std::string& arg : args) {
            if (arg == kBrowserMailSwitch) {
                continue;
            }
            AppMessages().Post(WM_COPYDATA, 0, 0, arg);
        }
        if (!hidden) {
            form.show();
        }
        code = QApplication::exec();
        instance.Stop();
        window = nullptr;
    }
    return code;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravix: %s\n", e.what());
        return 1;
    }
}
