/*
 * Drives the live window through two languages, two themes and two widths, and hands a picture of
 * each page and dialog to the sink. Pages are pushed onto the shell, pictured and closed again;
 * dialogs are shown without blocking, drawn over a grab of the window and deleted. The code waits
 * by pumping the event loop, because pages and dialogs change only while events run. The import
 * dialog is brought into each state by a small function that tells whether the state was reached,
 * and those answers make up the result.
 */
#include "tools/screens/settings_screens.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>

#include <cstdio>
#include <memory>
#include <tuple>

#include "app/appearance/appearance_controller.h"
#include "app/base/app_identity.h"
#include "app/importing/device_identity.h"
#include "app/importing/subscription_fetcher.h"
#include "app/l10n/app_language_controller.h"
#include "app/services/diagnostics_service.h"
#include "app/services/runtime_logs.h"
#include "app/services/subscription_import_service.h"
#include "app/ui/app_resources.h"
#include "app/ui/application_home.h"
#include "app/ui/brand/pyxol_shell.h"
#include "app/ui/home_dialogs.h"
#include "app/ui/home_screen_model.h"
#include "app/ui/import/import_dialog.h"
#include "app/ui/pyxol_application.h"
#include "app/ui/settings/about_screen.h"
#include "app/ui/settings/logs_screen.h"
#include "app/ui/settings/probe_endpoints_dialog.h"
#include "app/ui/settings/settings_page.h"
#include "tools/https_fixture/https_fixture_process.h"
#include "tools/screens/screens_pump.h"

namespace pyxol {

namespace {

using screens::pump;
using screens::pumpUntil;

// The window with a dialog drawn where it stands over it.
QPixmap over(QWidget* window, QWidget* dialog) {
    // Lets the dialog's pending show, layout and paint events run before either widget is grabbed.
    pump(60);
    QPixmap shot = window->grab();
    QPainter painter(&shot);
    // Alpha 90 of 255 darkens the window by about a third. It is painted before the dialog, which
    // therefore keeps its full brightness.
    painter.fillRect(shot.rect(), QColor(0, 0, 0, 90));
    // Both origins are taken in screen coordinates, so their difference is the dialog's place
    // inside the window picture: a window at (100, 50) and a dialog at (500, 300) give (400, 250).
    const QPoint at = dialog->mapToGlobal(QPoint()) - window->mapToGlobal(QPoint());
    painter.drawPixmap(at, dialog->grab());
    return shot;
}

// A dialog centred over the window.
QPixmap centred(QWidget* window, QDialog* dialog) {
    // The size has to be settled first, since the centring below uses it: a dialog 400 wide in a
    // window 1280 wide starts 440 from the left edge.
    dialog->adjustSize();
    dialog->move(window->mapToGlobal(QPoint((window->width() - dialog->width()) / 2,
                                            (window->height() - dialog->height()) / 2)));
    return over(window, dialog);
}

// Links differ only in port and name. The name goes into the URL fragment unescaped, so it must be
// plain text without spaces or reserved characters.
std::string link(const char* name, int port) {
    return "vless://0b7e4c1a-9a5b-4a8e-8c4b-5b3c2d1e0f00@198.51.100.7:" + std::to_string(port) +
           "?security=none&type=tcp#" + name;
}

}  // namespace

// Saves 15 pictures for each of the 8 combinations, 120 in all. A missed import state turns the
// result false but does not stop the run. At the end the size and the first page are set again,
// while the language and theme stay at the last ones applied, "en" and light.
bool captureSettingsScreens(PyxolApplication* window, ApplicationHome* home,
                            fixture::HttpsFixture& server, const ScreenSink& sink) {
    AppResources& resources = home->resources();
    PyxolShell* shell = home->shell();

    // A long log: a connect with its core output, checks, a failure, a refresh.
    RuntimeLogs& logs = resources.logs();
    const char* lines[][2] = {
        {"app", "Application started (linux)"},
        {"xray", "Xray 26.3.27 started"},
        {"xray", "[Info] transport/internet/tcp: listening TCP on 127.0.0.1:10808"},
        {"xray", "accepted tcp:api.example.com:443 [socks -> proxy]"},
        {"sing-box", "inbound/tun[pyxol]: started at pyxol, pid 4242"},
        {"app", "Operation failed: windows_proxy_port_in_use"},
        {"xray", "dial https://secret.example/path failed: connection refused"},
        {"app", "Subscription refresh finished"},
    };
    // 40 rounds of 8 lines append 320 records, which makes the log long.
    for (int round = 0; round < 40; ++round) {
        for (const auto& line : lines)
            logs.append(QString::fromLatin1(line[0]), QString::fromLatin1(line[1]));
    }
    // An exception while storing this one record is swallowed, so the pictures are still taken
    // without it.
    try {
        resources.diagnostics().append(DiagnosticRecord::now(
            QStringLiteral("app"), QStringLiteral("connect"), QStringLiteral("core_failure")));
    } catch (...) {
    }
    pump(300);

    // These three build on each other, so the order of declaration matters: the fetcher gets the
    // address of `identity`, and the service gets the fetcher. They stand outside the loops to
    // outlive each import dialog that uses `imports`.
    DeviceIdentity identity(nullptr);
    SubscriptionFetcher fetcher(FetcherSettings::subscriptions(), &identity, server.policy());
    SubscriptionImportService imports(fetcher, resources.profiles(), resources.subscriptions());

    AppLanguageController* language = window->language();
    AppearanceController* appearance = window->appearance();
    // The names "dark" and "light" are tied to positions 0 and 1 of the presets; reordering the
    // presets would mislabel the pictures.
    const std::pair<const char*, AppThemeDefinition> themes[] = {
        {"dark", AppThemeDefinition::presets()[0]}, {"light", AppThemeDefinition::presets()[1]}};
    bool ok = true;
    for (const char* lang : {"ru", "en"}) {
        language->select(QString::fromLatin1(lang));
        for (const auto& [themeName, theme] : themes) {
            appearance->apply(theme);
            for (const auto& [width, layout] :
                 {std::pair{1280, "wide"}, std::pair{760, "narrow"}}) {
                // The resize is followed by a short pump so that the layout for the new width is
                // in place before pages are opened.
                window->resize(width, 820);
                pump(80);
                // Gives names such as "ru-dark-wide"; the suffix added for each picture keeps the
                // file names distinct.
                const QString prefix = QStringLiteral("%1-%2-%3").arg(lang, themeName, layout);
                const QString label = QStringLiteral("%1 %2 %3").arg(lang, themeName, layout);
                // Each combination starts from the same place: no pushed pages, and page 2
                // underneath.
                shell->closePushedPages();
                shell->setPage(2);

                openKornvelPage(shell, new LanguagePage(language));
                sink.window(prefix + QStringLiteral("-language"),
                            label + QStringLiteral(": language page"));
                shell->closePushedPages();

                auto* logsPage = new PyxolLogsScreen(resources.diagnostics(), logs, {});
                openKornvelPage(shell, logsPage);
                // The rows arrive while events run, so the picture waits up to 10 seconds for the
                // first of them.
                pumpUntil([&] { return !logsPage->shownRows().empty(); }, 10000);
                sink.window(prefix + QStringLiteral("-logs"),
                            label + QStringLiteral(": log page, a long log"));
                logsPage->setFilter(QStringLiteral("xray"));
                // The sample line has "dial" in lower case, so the capital letter here finds it
                // only if the search ignores case.
                logsPage->setSearchText(QStringLiteral("Dial"));
                sink.window(prefix + QStringLiteral("-logs-filtered"),
                            label + QStringLiteral(": log page, xray records containing \"dial\""));
                // The "xray" filter from the step before is still set. No sample line contains
                // this text, so the list becomes empty.
                logsPage->setSearchText(QStringLiteral("nothing like this"));
                sink.window(prefix + QStringLiteral("-logs-empty"),
                            label + QStringLiteral(": log page, nothing matches (empty state)"));
                shell->closePushedPages();

                // About and privacy are opened through the home model's actions, whereas the other
                // pages are constructed here.
                home->model()->actions.openAbout();
                sink.window(prefix + QStringLiteral("-about"),
                            label + QStringLiteral(": about page"));
                shell->closePushedPages();
                home->model()->actions.openPrivacy();
                sink.window(prefix + QStringLiteral("-privacy"),
                            label + QStringLiteral(": privacy page"));
                shell->closePushedPages();
                openKornvelPage(shell, new PyxolLicensesScreen(appVersion()));
                sink.window(prefix + QStringLiteral("-licenses"),
                            label + QStringLiteral(": licences page"));
                shell->closePushedPages();

                {
                    auto* probes = new ProbeEndpointsDialog(
                        shell, QStringLiteral(
                                   "[\n  {\n    \"dnsName\": \"\",\n    \"httpsUrl\": \"\"\n  },\n"
                                   "  {\n    \"dnsName\": \"\",\n    \"httpsUrl\": \"\"\n  }\n]"));
                    // show() returns at once, which lets this function go on to take the picture;
                    // exec() would block until the dialog was closed.
                    probes->show();
                    sink.save(centred(window, probes), prefix + QStringLiteral("-probe-endpoints"),
                              label + QStringLiteral(": check-endpoint dialog"));
                    delete probes;
                }

                // The two confirmations of the advanced page.
                for (const auto& [name, title, text] :
                     {std::tuple{"confirm-repair", "Восстановить сеть?",
                                 "Остановить VPN, сверить созданные Pyxol маршруты и адреса, "
                                 "восстановить только совпадающие с журналом значения. Снять "
                                 "защиту после успешного восстановления. Внешние изменения "
                                 "сохранятся и будут показаны как конфликт."},
                      std::tuple{"confirm-release", "Снять защиту?",
                                 "Трафик сможет выходить вне VPN."}}) {
                    ConfirmRequest request;
                    // The texts hold Cyrillic and must be read as UTF-8; `name` is plain ASCII, so
                    // Latin-1 is enough for it below.
                    request.title = QString::fromUtf8(title);
                    request.text = QString::fromUtf8(text);
                    request.confirmLabel = QStringLiteral("Подтвердить");
                    auto* confirm = new ConfirmDialog(shell, request);
                    confirm->show();
                    sink.save(centred(window, confirm),
                              prefix + QLatin1Char('-') + QString::fromLatin1(name),
                              label + QStringLiteral(": ") + QString::fromLatin1(name));
                    delete confirm;
                }

                // The import dialog in each of its states.
                struct ImportState {
                    // Becomes the end of the file name and identifies the state in the error
                    // output.
                    const char* name;
                    const char* what;
                    // Brings an open dialog into the state and returns whether it got there.
                    std::function<bool(ImportDialog*)> reach;
                };
                const std::vector<ImportState> states = {
                    {"empty", "nothing entered yet", [](ImportDialog*) { return true; }},
                    {"checking", "reading a long pasted list of servers",
                     [](ImportDialog* d) {
                         // `i` stays below 60000, so the ports run from 1000 to 30999 without
                         // repeating, and all are valid. The sheer length is what keeps the dialog
                         // reading.
                         std::string many;
                         for (int i = 0; i < 30000; ++i)
                             many += link("Server", 1000 + i % 60000) + "\n";
                         d->setInput(QString::fromStdString(many));
                         d->submit();
                         // Asked straight after submit(), with no pumping, because the state
                         // wanted is the unfinished one. The reading must also outlast the 60 ms
                         // that over() pumps before the grab.
                         return d->busy();
                     }},
                    {"fetching", "downloading a subscription, with the seconds counted",
                     [](ImportDialog* d) {
                         d->setInput(QStringLiteral("https://sub.test/slow"));
                         d->submit();
                         // Here running out of time is the success. If the dialog stops being busy
                         // within 2.3 seconds, pumpUntil() returns true and the state was missed;
                         // otherwise the download is still going and the counter has had time to
                         // advance.
                         return pumpUntil([d] { return !d->busy(); }, 2300) ? false : d->busy();
                     }},
                    {"partial", "two servers found, one entry unreadable: asks for consent",
                     [](ImportDialog* d) {
                         d->setInput(QString::fromStdString(link("Frankfurt", 443) +
                                                            "\nvless://broken\n" +
                                                            link("Amsterdam", 8443)));
                         d->submit();
                         // Waits for both: the work has ended and a check result is there to ask
                         // about.
                         return pumpUntil([d] { return !d->busy() && d->check(); }, 20000);
                     }},
                    {"refused", "input that holds no server",
                     [](ImportDialog* d) {
                         d->setInput(QStringLiteral("hello, this is not a subscription"));
                         d->submit();
                         return pumpUntil([d] { return d->message().has_value(); }, 20000);
                     }},
                };
                for (const ImportState& state : states) {
                    // A new dialog for each state keeps input and messages of one state out of the
                    // next.
                    auto* dialog = new ImportDialog(shell, resources.profiles(), imports);
                    dialog->open();
                    pump(60);
                    // The picture is saved even when the state was not reached, so it shows where
                    // the dialog got stuck.
                    if (!state.reach(dialog)) {
                        std::fprintf(stderr, "pyxol-screens: import state %s not reached\n",
                                     state.name);
                        ok = false;
                    }
                    sink.save(over(window, dialog),
                              prefix + QStringLiteral("-import-") + QString::fromLatin1(state.name),
                              label + QStringLiteral(": import dialog, ") +
                                  QString::fromLatin1(state.what));
                    // "checking" and "fetching" are pictured with work still under way, so the
                    // dialog is rejected before it is deleted. The pump then runs events left in
                    // the queue before the next one opens.
                    dialog->reject();
                    delete dialog;
                    pump(30);
                }
            }
        }
    }
    shell->closePushedPages();
    shell->setPage(0);
    window->resize(1280, 820);
    return ok;
}

}  // namespace pyxol
