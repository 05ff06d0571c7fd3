#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "tests/support/test_support.h"

namespace {

// Runs the real pyxol program offscreen with its own data home and reads the pages it reports.
class PyxolProcess {
public:
    explicit PyxolProcess(const QString& dataHome) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", dataHome);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("PYXOL_REPORT_PAGES", "1");
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] {
            _output += QString::fromUtf8(_process.readAllStandardOutput());
        });
        _process.start(pyxol::test::buildDir() + "/pyxol", QStringList{});
    }
    ~PyxolProcess() {
        if (_process.state() != QProcess::NotRunning) {
            _process.terminate();
            if (!_process.waitForFinished(5000)) _process.kill();
            _process.waitForFinished(5000);
        }
    }

    bool waitForPage(const QString& page) {
        return pyxol::test::waitUntil(
            [&] { return _output.contains("pyxol-page: " + page + "\n"); },
            std::chrono::seconds(30));
    }
    QString output() const { return _output; }
    QProcess& process() { return _process; }

private:
    QProcess _process;
    QString _output;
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

TEST(Startup, OpensTheVaultLogsTheStartAndRefusesASecondInstance) {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "needs a Secret Service on a session bus (scripts/test provides one)";
    }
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

    const auto before = snapshot(support);
    {
        PyxolProcess second(home.path());
        ASSERT_TRUE(second.waitForPage("startupError")) << second.output().toStdString();
        EXPECT_FALSE(second.output().contains("pyxol-page: home"));
    }
    EXPECT_EQ(snapshot(support), before);
    EXPECT_EQ(first.process().state(), QProcess::Running);
}

}  // namespace
