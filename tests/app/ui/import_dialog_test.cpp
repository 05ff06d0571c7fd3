// The import dialog over the real repositories, the real fetcher against the loopback HTTPS
// fixture and the real background parse: servers added by paste, by file and by QR picture are
// in the vault after it is opened again; a subscription download shows its progress and is
// cancelled by closing the dialog or editing the input; entries that cannot be read are saved
// only with consent; bad input shows its message and stores nothing; huge inputs never hold up
// the window.

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/data/encrypted_secret_store.h"
#include "app/data/profile_repository.h"
#include "app/data/subscription_repository.h"
#include "app/data/vault_key_store.h"
#include "app/importing/device_identity.h"
#include "app/importing/subscription_fetcher.h"
#include "app/l10n/app_language_controller.h"
#include "app/services/subscription_import_service.h"
#include "app/ui/import/import_dialog.h"
#include "tests/support/test_support.h"
#include "tools/https_fixture/https_fixture_process.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;

// The host is from a range reserved for documentation, and the tests only parse these links. The
// name after the # becomes the server's title, which titles() is later compared with.
std::string link(const char* name, int port) {
    return "vless://0b7e4c1a-9a5b-4a8e-8c4b-5b3c2d1e0f00@198.51.100.7:" + std::to_string(port) +
           "?security=none&type=tcp#" + name;
}

// A QR picture of `text` made by qrencode, centred on a white canvas of `side` pixels.
QByteArray qrPicture(const std::string& text, int side) {
    QProcess process;
    // 8 pixels per module, a quiet margin of 4 modules, PNG to standard output and the text taken
    // as 8-bit data. The program has to be installed on the machine that runs the tests.
    process.start("qrencode", {"-t", "PNG", "-s", "8", "-m", "4", "-o", "-", "-8"});
    process.write(QByteArray::fromStdString(text));
    // qrencode reads its standard input to the end. Without closing the channel it would go on
    // waiting and the next line would time out.
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(10000));
    const QImage code = QImage::fromData(process.readAllStandardOutput());
    EXPECT_FALSE(code.isNull());
    QImage canvas(side, side, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    // Half of the spare room goes on each side: a code 400 pixels wide on a canvas of 1200 starts
    // at 400. A code larger than the canvas would start below zero and be cut off.
    painter.drawImage((side - code.width()) / 2, (side - code.height()) / 2, code);
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(canvas.save(&buffer, "PNG"));
    return png;
}

// Each test gets its own directory, keys and dialog, while the HTTPS server is shared by the
// suite. open() builds the store, then the repositories, the fetcher and the service on top of it;
// close() takes them down in reverse. Tests act on `dialog` and then look at the repositories,
// after reopen() where the saved state itself matters.
class ImportDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new fixture::HttpsFixture(test::sourceDir()); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server->ready());
        // Set before the first dialog is built. It is an environment variable, so it stays set for
        // the rest of the process.
        qputenv("PYXOL_REDUCED_MOTION", "1");
        AppLanguageScope::attach(&root, &language);
        // The expected messages are compared as Russian text, so the language has to be fixed
        // here.
        language.select("ru");
        root.resize(900, 760);
        root.show();
        open();
    }
    void TearDown() override {
        // The dialog works on the repositories and the service, so it goes before close() destroys
        // them. Deleting it by hand also takes it out of its parent's children, so `root` does not
        // delete it again.
        delete dialog;
        close();
    }

    void open() {
        // Opening with the same key object each time is what lets reopen() read the vault it
        // closed.
        ASSERT_TRUE(
            test::runWithin(EncryptedSecretStore::open(temp.path() + "/vault", keys), 10s, &store));
        profiles = std::make_unique<ProfileRepository>(*store);
        subscriptions = std::make_unique<SubscriptionRepository>(*store, *profiles);
        fetcher = std::make_unique<SubscriptionFetcher>(FetcherSettings::subscriptions(), &identity,
                                                        server->policy());
        service = std::make_unique<SubscriptionImportService>(*fetcher, *profiles, *subscriptions);
    }
    void close() {
        // The reverse of open(): each object is destroyed before those it holds on to, and the
        // store comes last.
        service.reset();
        fetcher.reset();
        subscriptions.reset();
        profiles.reset();
        // If opening failed in SetUp, TearDown still runs and there is no store to dispose of.
        if (store)
            store->dispose();
        store.reset();
    }
    // The vault as a restarted application finds it.
    void reopen() {
        // The current dialog was built on the objects destroyed here, so do not use it afterwards.
        // The tests only read titles() after this call.
        close();
        open();
    }

    // Replaces the dialog, so widget pointers found in the former one are invalid after this call.
    // open() returns at once, unlike exec(), and the short spin lets the pending window events
    // run.
    ImportDialog* show(ImportDialogRequest request = {}) {
        delete dialog;
        dialog = new ImportDialog(&root, *profiles, *service, std::move(request));
        dialog->open();
        test::spinFor(20ms);
        return dialog;
    }
    // The file is closed on return, so its bytes are complete when the dialog reads it. A failure
    // is only an EXPECT because the function has to return a value.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = temp.path() + "/" + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    bool settled() { return !dialog->busy(); }
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const ProfileRecord& p : profiles->snapshot().profiles())
            out.push_back(p.title);
        return out;
    }
    // Counts by prefix over the whole suite's log: "/slow" also takes in "/slow?x". A test that
    // uses absolute numbers needs a path of its own.
    int requestsTo(const QString& path) {
        int n = 0;
        for (const QJsonObject& r : server->requests())
            n += r.value("path").toString().startsWith(path) ? 1 : 0;
        return n;
    }

    static inline fixture::HttpsFixture* server = nullptr;
    QTemporaryDir temp;
    std::shared_ptr<InMemoryVaultKeyStore> keys = std::make_shared<InMemoryVaultKeyStore>();
    DeviceIdentity identity{nullptr};
    std::unique_ptr<EncryptedSecretStore> store;
    std::unique_ptr<ProfileRepository> profiles;
    std::unique_ptr<SubscriptionRepository> subscriptions;
    std::unique_ptr<SubscriptionFetcher> fetcher;
    std::unique_ptr<SubscriptionImportService> service;
    QWidget root;
    AppLanguageController language;
    ImportDialog* dialog = nullptr;
};

TEST_F(ImportDialogTest, PasteFileAndQrPictureLandServersInTheVault) {
    // By paste: the clipboard's text, checked and saved at once (nothing was unreadable).
    QApplication::clipboard()->setText(
        QString::fromStdString(link("Pasted-1", 1001) + "\n" + link("Pasted-2", 1002)));
    show();
    // Widgets are looked up by object name. Renaming one in the dialog makes findChild return null
    // and the click crash, so both sides have to change together.
    dialog->findChild<QPushButton*>("importPaste")->click();
    EXPECT_EQ(dialog->kind(), InputKind::text);
    EXPECT_TRUE(dialog->findChild<QPushButton*>("importMain")->isEnabled());
    dialog->findChild<QPushButton*>("importMain")->click();
    ASSERT_TRUE(test::waitUntil([&] { return dialog->result() == QDialog::Accepted; }, 30s));

    // By file.
    const QString file =
        writeFile("servers.txt", QByteArray::fromStdString(link("From-file", 1003) + "\n"));
    show();
    // The second argument chooses how the file is read: false takes its text, true looks for a QR
    // code in a picture. The reported kind follows it.
    ASSERT_TRUE(test::runWithin(dialog->readFile(file, false), 10s));
    EXPECT_EQ(dialog->kind(), InputKind::file);
    EXPECT_EQ(dialog->findChild<QPlainTextEdit*>("importInput")->toPlainText(),
              QString::fromStdString(link("From-file", 1003) + "\n"));
    dialog->submit();
    ASSERT_TRUE(test::waitUntil([&] { return dialog->result() == QDialog::Accepted; }, 30s));

    // By QR picture: a phone-screenshot-sized canvas.
    const QString picture = writeFile("code.png", qrPicture(link("From-QR", 1004), 1200));
    show();
    ASSERT_TRUE(test::runWithin(dialog->readFile(picture, true), 30s));
    EXPECT_EQ(dialog->kind(), InputKind::qr);
    EXPECT_EQ(dialog->text(), QString::fromStdString(link("From-QR", 1004)));
    dialog->submit();
    ASSERT_TRUE(test::waitUntil([&] { return dialog->result() == QDialog::Accepted; }, 30s));

    reopen();
    // The order is that in which the servers were added. Reading them after reopen() proves that
    // they are in the vault and not only in memory.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Pasted-1", "Pasted-2", "From-file", "From-QR"}));
}

TEST_F(ImportDialogTest, SubscriptionDownloadShowsProgressAndIsCancelled) {
    // An address whose response parses cleanly is saved without a second press.
    show({QStringLiteral("https://sub.test/sub?n=3"), InputKind::deepLink});
    dialog->submit();
    EXPECT_TRUE(dialog->busy());
    // Checked before the event loop turns, so submit() itself has to put the dialog into the
    // downloading stage.
    EXPECT_EQ(dialog->stage(), ImportDialog::Stage::downloading);
    ASSERT_TRUE(test::waitUntil([&] { return dialog->result() == QDialog::Accepted; }, 30s));
    ASSERT_EQ(subscriptions->records().size(), 1u);
    EXPECT_EQ(subscriptions->records()[0].title, "Fixture VPN");
    EXPECT_EQ(subscriptions->records()[0].profileIds.size(), 3u);
    // The version after the first, saved subscription. Neither of the two cancelled downloads
    // below may change it.
    const std::int64_t version = profiles->snapshot().version;

    // A slow answer: the progress line counts the seconds, the main button waits.
    show({QStringLiteral("https://sub.test/slow"), InputKind::text});
    dialog->submit();
    auto* progress = dialog->findChild<QLabel*>("importProgressText");
    ASSERT_TRUE(dialog->busy());
    EXPECT_TRUE(dialog->findChild<QWidget*>("importProgress")->isVisible());
    EXPECT_FALSE(dialog->findChild<QPushButton*>("importMain")->isEnabled());
    EXPECT_EQ(dialog->findChild<QPushButton*>("importMain")->text(), "Добавляем…");
    ASSERT_TRUE(test::waitUntil([&] { return progress->text().contains("1 с"); }, 10s))
        << progress->text().toStdString();
    EXPECT_TRUE(progress->text().startsWith("Загружаем подписку"));
    // The request has to reach the server first; otherwise the edit below would cancel a download
    // that had not really begun.
    ASSERT_TRUE(test::waitUntil([&] { return requestsTo("/slow") == 1; }, 5s));
    // Editing the input cancels it; nothing comes of the late answer.
    dialog->findChild<QPlainTextEdit*>("importInput")->setPlainText("https://sub.test/slow?x");
    // No event loop runs in between, so the edit itself ends the busy state. A cancelled download
    // is not an error and leaves no message.
    EXPECT_FALSE(dialog->busy());
    EXPECT_FALSE(dialog->findChild<QWidget*>("importProgress")->isVisible());
    EXPECT_FALSE(dialog->message());

    // Closing the dialog while it downloads cancels the download too.
    dialog->submit();
    ASSERT_TRUE(dialog->busy());
    // Two because the prefix also matches the edited address: the first request was "/slow", this
    // one is "/slow?x".
    ASSERT_TRUE(test::waitUntil([&] { return requestsTo("/slow") == 2; }, 5s));
    dialog->findChild<QPushButton*>("importCancel")->click();
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_FALSE(dialog->busy());
    // Time for a late answer to do harm if the cancelled download were still listened to. Message,
    // version and subscription count have to stay as they were.
    test::spinFor(1500ms);
    EXPECT_FALSE(dialog->message());
    EXPECT_EQ(profiles->snapshot().version, version);
    EXPECT_EQ(subscriptions->records().size(), 1u);
}

TEST_F(ImportDialogTest, UnreadableEntriesAreSavedOnlyWithConsent) {
    // The middle piece brings both newlines, giving three lines: good, broken, good. The broken
    // one has index 1 and is shown as entry 2.
    const std::string text = link("Good-1", 1011) + "\nvless://broken\n" + link("Good-2", 1012);
    show({QString::fromStdString(text), InputKind::text});
    auto* main = dialog->findChild<QPushButton*>("importMain");
    main->click();
    ASSERT_TRUE(test::waitUntil([&] { return settled() && dialog->check(); }, 30s));
    EXPECT_EQ(dialog->result(), 0);  // still open
    EXPECT_EQ(dialog->findChild<QLabel*>("importCounts")->text(),
              "Найдено серверов: 2. Не удалось прочитать: 1.");
    // The unreadable entry by its code and its position as people count lines: the second.
    const ImportIssue& issue = dialog->check()->preview.issues().at(0);
    ASSERT_TRUE(issue.index);
    EXPECT_TRUE(
        dialog->findChild<QLabel*>("importDetails")
            ->text()
            .contains(QStringLiteral("Запись 2: %1").arg(QString::fromStdString(issue.code))));
    auto* consent = dialog->findChild<QCheckBox*>("importConsent");
    ASSERT_TRUE(consent->isVisible());

    // Without the tick the button checks again and saves nothing.
    main->click();
    ASSERT_TRUE(test::waitUntil([&] { return settled() && dialog->check(); }, 30s));
    EXPECT_EQ(dialog->result(), 0);
    EXPECT_TRUE(profiles->snapshot().profiles().empty());

    consent->click();
    EXPECT_TRUE(dialog->readyToSave());
    main->click();
    // There is no wait here: with consent given and a finished check at hand, the press saves and
    // closes at once.
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    reopen();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Good-1", "Good-2"}));
}

TEST_F(ImportDialogTest, BadInputShowsItsMessageAndStoresNothing) {
    const QString fileMessage =
        QStringLiteral("Не удалось прочитать файл. Лимит 10 МБ; QR: PNG или JPEG.");
    const QString parseMessage = QStringLiteral(
        "Не удалось прочитать серверы. Проверьте ссылку или выберите файл конфигурации.");
    const QString downloadMessage = QStringLiteral(
        "Не удалось загрузить подписку. Проверьте ссылку и подключение к интернету.");
    // Six spaces are replaced by the six bytes of "hello\n", so the length stays exactly at the
    // limit. The second file has one more space and is therefore one byte over.
    QByteArray exact(ImportDialog::maxFileBytes, ' ');
    exact.replace(0, 6, "hello\n");
    const QString exactFile = writeFile("exact.txt", exact);
    const QString overFile = writeFile("over.txt", exact + " ");
    const QString notPicture = writeFile("fake.png", "not a picture at all");
    // A valid picture without a code, unlike the file before it, which is plain text under a .png
    // name. The two reach the same message by different failures.
    const QString noCode = writeFile("white.png", [] {
        QImage white(200, 200, QImage::Format_RGB32);
        white.fill(Qt::white);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        white.save(&buffer, "PNG");
        return png;
    }());
    // The byte 0xE9 followed by a space is a broken sequence in UTF-8, and 0xFF and 0xFE cannot
    // occur there at all.
    const QString latin1 = writeFile("latin1.txt", QByteArray("caf\xe9 \xff\xfe", 8));

    // An empty `message` marks the case whose input is accepted. `check` is false for the file
    // cases because reading alone decides their outcome.
    struct Case {
        const char* name;
        // The functions reach the dialog through the fixture when they are called, so each one
        // works on the dialog that show() has just made and not on an earlier one.
        std::function<void()> fill;
        bool check;  // press the main button after filling
        QString message;
    };
    const std::vector<Case> cases = {
        {"words", [&] { dialog->setInput("just some words"); }, true, parseMessage},
        {"file of exactly 10,000,000 bytes is read",
         [&] { ASSERT_TRUE(test::runWithin(dialog->readFile(exactFile, false), 20s)); }, false,
         QString()},
        {"one byte more is refused",
         [&] { ASSERT_TRUE(test::runWithin(dialog->readFile(overFile, false), 20s)); }, false,
         fileMessage},
        {"file that is not UTF-8",
         [&] { ASSERT_TRUE(test::runWithin(dialog->readFile(latin1, false), 20s)); }, false,
         fileMessage},
        {"picture that is no picture",
         [&] { ASSERT_TRUE(test::runWithin(dialog->readFile(notPicture, true), 20s)); }, false,
         fileMessage},
        {"picture without a code",
         [&] { ASSERT_TRUE(test::runWithin(dialog->readFile(noCode, true), 20s)); }, false,
         fileMessage},
        {"not found", [&] { dialog->setInput("https://sub.test/status/404"); }, true,
         downloadMessage},
        // The fetcher itself refuses an answer without a single server.
        {"empty subscription", [&] { dialog->setInput("https://sub.test/empty"); }, true,
         downloadMessage},
        // Only HTTPS addresses are downloaded; anything else is parsed as it is.
        {"plain http", [&] { dialog->setInput("http://sub.test/sub?n=3"); }, true, parseMessage},
    };
    // The server is shared by the suite and another test downloads from "/sub", so only the
    // difference counts.
    const int before = requestsTo("/sub");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new dialog for each case, so a message or result cannot be left over from the one
        // before.
        show();
        c.fill();
        if (c.check) {
            dialog->submit();
            ASSERT_TRUE(test::waitUntil([&] { return settled(); }, 30s));
        }
        if (c.message.isEmpty()) {
            EXPECT_FALSE(dialog->message());
            // The file is plain ASCII, one character per byte, so the number of characters equals
            // the limit in bytes.
            EXPECT_EQ(dialog->text().size(), ImportDialog::maxFileBytes);
            // Too long to edit: shown shortened, kept whole.
            EXPECT_TRUE(dialog->findChild<QPlainTextEdit*>("importInput")->isReadOnly());
            EXPECT_TRUE(dialog->findChild<QWidget*>("importLargeNote")->isVisible());
        } else {
            ASSERT_TRUE(dialog->message());
            EXPECT_EQ(*dialog->message(), c.message);
            EXPECT_TRUE(dialog->findChild<QLabel*>("importMessage")->isVisible());
            if (c.check) {
                EXPECT_EQ(dialog->findChild<QPushButton*>("importMain")->text(),
                          "Попробовать ещё раз");
            }
        }
        EXPECT_EQ(dialog->result(), 0);
        // The test starts with an empty vault at version 0. A single commit by one of the cases
        // would show here and in those after it.
        EXPECT_EQ(profiles->snapshot().version, 0);
        EXPECT_TRUE(subscriptions->records().empty());
    }
    EXPECT_EQ(requestsTo("/sub"), before);  // the "http" address was never fetched
}

TEST_F(ImportDialogTest, HugeInputsAreCheckedWithoutHoldingUpTheWindow) {
    // Each is checked on a worker: the event loop keeps turning while the check runs.
    std::string wide = "{\"outbounds\": [{\"protocol\": \"freedom\"}]";
    // Adds 40,000 keys beside "outbounds", from ,"k0": 0 to ,"k39999": 39999. The object is left
    // open above and closed only after the loop.
    for (int i = 0; i < 40000; ++i)
        wide += ",\"k" + std::to_string(i) + "\": " + std::to_string(i);
    wide += "}";
    const QString picture = writeFile("big.png", qrPicture(link("Large-QR", 1020), 2000));
    struct Case {
        const char* name;
        std::function<void()> fill;
    };
    const std::vector<Case> cases = {
        {"50 MB paste",
         [&] {
             // 50 * 1024 * 1024 is 52,428,800 characters, more than five times the limit for
             // files, and the paste still has to be accepted as input.
             QApplication::clipboard()->setText(QString(50 * 1024 * 1024, QLatin1Char('a')));
             dialog->paste();
         }},
        {"wide JSON object", [&] { dialog->setInput(QString::fromStdString(wide)); }},
        {"2,000 x 2,000 QR picture",
         [&] { ASSERT_TRUE(test::runWithin(dialog->readFile(picture, true), 30s)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        show();
        c.fill();
        ASSERT_FALSE(dialog->text().isEmpty());
        int ticks = 0;
        QTimer ticker;
        // Counts only turns of the event loop during the check. The timer is a local of this
        // round, so it stops before `ticks` goes out of scope.
        QObject::connect(&ticker, &QTimer::timeout, [&] { ticks += dialog->busy() ? 1 : 0; });
        // A timer of zero fires whenever the loop has nothing else to do. If the check ran on the
        // window's thread, the loop could not turn while busy and `ticks` would stay at 0.
        ticker.start(0);
        dialog->submit();
        // Without this, an input refused at once would count as settled, and the wait below would
        // prove nothing about a running check.
        ASSERT_TRUE(dialog->busy());
        ASSERT_TRUE(test::waitUntil([&] { return settled(); }, 60s));
        EXPECT_GT(ticks, 0);
    }
    // The picture's server went in.
    const auto saved = titles();
    // Searched for by title, so the test does not depend on what the other two inputs left behind.
    EXPECT_NE(std::find(saved.begin(), saved.end(), "Large-QR"), saved.end());
}

}  // namespace
}  // namespace pyxol
