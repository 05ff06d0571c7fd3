#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "tests/support/test_support.h"

namespace {

// The program under test. A build folder without it (a test binary copied elsewhere, a
// PYXOL_BUILD_DIR that names the wrong folder) is a clear failure, not a wait for a page.
QString pyxolProgram() {
    return pyxol::test::buildDir() + "/pyxol";
}

// Runs the real pyxol program offscreen with its own data home and reads the pages it reports.
class PyxolProcess {
public:
    explicit PyxolProcess(const QString& dataHome, const QMap<QString, QString>& extraEnv = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", dataHome);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("PYXOL_REPORT_PAGES", "1");
        env.remove("PYXOL_VAULT_KEY_FILE");
        for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it)
            env.insert(it.key(), it.value());
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] {
            _output += QString::fromUtf8(_process.readAllStandardOutput());
        });
        QObject::connect(&_process, &QProcess::readyReadStandardError,
                         [this] { _errors += QString::fromUtf8(_process.readAllStandardError()); });
        _process.start(pyxolProgram(), QStringList{});
    }
    ~PyxolProcess() {
        if (_process.state() != QProcess::NotRunning) {
            _process.terminate();
            if (!_process.waitForFinished(5000))
                _process.kill();
            _process.waitForFinished(5000);
        }
    }

    // False as soon as the program has ended without showing the page.
    bool waitForPage(const QString& page) {
        const QString line = "pyxol-page: " + page + "\n";
        pyxol::test::waitUntil(
            [&] { return _output.contains(line) || _process.state() == QProcess::NotRunning; },
            std::chrono::seconds(30));
        return _output.contains(line);
    }
    // What the program printed, and how it ended, for a failure message.
    QString output() const {
        QString text = _output + _errors;
        if (_process.error() != QProcess::UnknownError)
            text += "\n[" + _process.program() + ": " + _process.errorString() + "]";
        return text;
    }
    QProcess& process() { return _process; }

private:
    QProcess _process;
    QString _output;
    QString _errors;
};

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFileInfo(pyxolProgram()).isExecutable())
            << "no pyxol program at " << pyxolProgram().toStdString()
            << "; run this test from its build folder's ctest, or set PYXOL_BUILD_DIR";
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            GTEST_SKIP() << "needs a Secret Service on a session bus (scripts/test provides one)";
        }
    }
};

// Every file under `root` with a digest of its content, to prove that nothing changed.
QMap<QString, QByteArray> snapshot(const QString& root) {
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        files.insert(path, QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256));
    }
    return files;
}

TEST_F(Startup, OpensTheVaultLogsTheStartAndRefusesASecondInstance) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString support = home.path() + "/pyxol";

    PyxolProcess first(home.path());
    ASSERT_TRUE(first.waitForPage("home")) << first.output().toStdString();
    EXPECT_TRUE(first.output().startsWith("pyxol-page: splash\n")) << first.output().toStdString();
    EXPECT_TRUE(QFile::exists(support + "/vault/vault.lock"));

    // The start line is the first record of the run, from the "app" component.
    const QString logPath = support + "/logs/runtime.jsonl";
    ASSERT_TRUE(pyxol::test::waitUntil([&] { return QFile::exists(logPath); }));
    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QJsonObject firstRecord = QJsonDocument::fromJson(log.readLine()).object();
    EXPECT_EQ(firstRecord.value("component").toString(), "app");
    EXPECT_EQ(firstRecord.value("stage").toString(), "runtime");
    EXPECT_EQ(firstRecord.value("safeCode").toString(), "Application started (linux)");

    // The running copy settles first (its home controller logs the first runtime state).
    auto before = snapshot(support);
    pyxol::test::waitUntil(
        [&] {
            pyxol::test::spinFor(std::chrono::milliseconds(500));
            const auto now = snapshot(support);
            const bool settled = now == before;
            before = now;
            return settled;
        },
        std::chrono::seconds(10));
    {
        PyxolProcess second(home.path());
        ASSERT_TRUE(second.waitForPage("startupError")) << second.output().toStdString();
        EXPECT_FALSE(second.output().contains("pyxol-page: home"));
    }
    EXPECT_EQ(snapshot(support), before);
    EXPECT_EQ(first.process().state(), QProcess::Running);
}

// A vault that cannot be opened shows the error page for the rest of the run and leaves every
// file as it was: the user's data must survive until the key store is back or the frame is
// restored.
TEST_F(Startup, AVaultThatCannotBeOpenedShowsTheErrorPageAndChangesNoFile) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString support = home.path() + "/pyxol";
    {
        PyxolProcess first(home.path());
        ASSERT_TRUE(first.waitForPage("home")) << first.output().toStdString();
    }
    const QString vaultDir = support + "/vault";
    const QStringList frames = QDir(vaultDir).entryList({"vault-*.vault"}, QDir::Files);
    ASSERT_FALSE(frames.isEmpty());

    const auto startFails = [&](const char* name, const QMap<QString, QString>& env) {
        SCOPED_TRACE(name);
        const auto before = snapshot(support);
        {
            PyxolProcess start(home.path(), env);
            EXPECT_TRUE(start.waitForPage("startupError")) << start.output().toStdString();
            EXPECT_FALSE(start.output().contains("pyxol-page: home"));
        }
        EXPECT_EQ(snapshot(support), before);
    };
    // A bus that does not exist: no Secret Service holds the key.
    startFails("no Secret Service",
               {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-such-bus"}});

    // One byte of the newest frame's ciphertext flipped: authentication fails.
    QString newest = frames.first();
    for (const QString& name : frames) {
        if (name.mid(6, name.size() - 12).toLongLong() >
            newest.mid(6, newest.size() - 12).toLongLong())
            newest = name;
    }
    QFile frame(vaultDir + "/" + newest);
    ASSERT_TRUE(frame.open(QIODevice::ReadWrite));
    QByteArray bytes = frame.readAll();
    const qsizetype at = bytes.lastIndexOf('"') - 8;
    ASSERT_GT(at, 0);
    bytes[at] = bytes[at] == 'A' ? 'B' : 'A';
    ASSERT_TRUE(frame.seek(0));
    ASSERT_EQ(frame.write(bytes), bytes.size());
    frame.close();
    startFails("damaged frame", {});
}

}  // namespace
