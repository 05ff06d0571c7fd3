/*
 * Exercises the native services against real processes, files and child copies of the test
 * program. Tests of the channel register the handlers on a fresh Messenger and send a method call
 * through one shared helper, while others call the posix functions directly. The owned-process
 * list and the pending link are reached through free functions that take no Messenger, so a new
 * Messenger does not by itself reset them. Children that outlive a check are killed and reaped by
 * the test that started them.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "engine/native_contract.h"
#include "host/posix/native_services.h"
#include "tests/support/test_support.h"

namespace pyxol::host {
namespace {

using namespace std::chrono_literals;

// Blocks until the reply arrives or 10 seconds pass. A timeout is recorded as a failure but does
// not stop the caller, which then goes on with a default-constructed result.
MethodResult callNative(Messenger& messenger, const std::string& method, EncodableValue args = {}) {
    MethodChannel channel(&messenger, native::channelName);
    MethodResult result;
    EXPECT_TRUE(test::runWithin(channel.invoke(method, std::move(args)), 10s, &result));
    return result;
}

// Returns at once, perhaps before the child has reached its exec, so callers that need the new
// program must wait for it. The caller also has to kill and reap the child. If exec fails,
// _exit(127) ends the copy without running the test program's exit handlers.
pid_t spawnSleeper(const char* program = "/bin/sleep") {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program, program, "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

TEST(NativeServices, HostStatusAnswersElevatedForRoot) {
    Messenger messenger;
    registerNativeServices(messenger);
    auto result = callNative(messenger, native::method::windowsHostStatus);
    ASSERT_TRUE(result.isSuccess());
    // Asserted, not expected, because the next line dereferences the pointer.
    ASSERT_NE(result.value.find("elevated"), nullptr);
    EXPECT_EQ(*result.value.find("elevated"), EncodableValue(::geteuid() == 0));
}

TEST(NativeServices, OwnProcessValidatesThePid) {
    Messenger messenger;
    registerNativeServices(messenger);
    // Reaped before use: an ended child that nobody has waited for still exists as a zombie under
    // its pid.
    const pid_t ended = spawnSleeper("/bin/true");
    ::waitpid(ended, nullptr, 0);
    struct Case {
        const char* what;
        EncodableValue args;
        const char* code;
    };
    // A missing, non-numeric or non-positive pid is a bad argument. A positive number that names
    // no living child of this process gets the other code; pid 1 exists, but this program did not
    // start it.
    const Case cases[] = {
        {"no arguments", EncodableValue(), "invalid_value"},
        {"text pid", EncodableMap{{"pid", EncodableValue("12")}}, "invalid_value"},
        {"zero", EncodableMap{{"pid", EncodableValue(0)}}, "invalid_value"},
        {"negative (a process group)", EncodableMap{{"pid", EncodableValue(-1)}}, "invalid_value"},
        {"not our child", EncodableMap{{"pid", EncodableValue(1)}}, "process_job_failed"},
        {"already ended", EncodableMap{{"pid", EncodableValue(ended)}}, "process_job_failed"},
    };
    for (const auto& c : cases) {
        auto result = callNative(messenger, native::method::windowsOwnProcess, c.args);
        EXPECT_TRUE(result.isError()) << c.what;
        EXPECT_EQ(result.code, c.code) << c.what;
        // The message is the same for both codes, so a caller can tell the failures apart only by
        // the code.
        EXPECT_EQ(result.message, "Native operation failed") << c.what;
    }

    // After the failures a live child is still taken.
    const pid_t child = spawnSleeper();
    auto result = callNative(messenger, native::method::windowsOwnProcess,
                             EncodableMap{{"pid", EncodableValue(child)}});
    EXPECT_TRUE(result.isSuccess());
    // A success reply alone would not show that the pid was recorded, so the list itself is
    // searched.
    auto owned = posix::ownedProcesses();
    EXPECT_NE(std::find(owned.begin(), owned.end(), child), owned.end());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// A forked copy plays the host, so its exit can be observed from outside. Its sleeper is a
// grandchild of this test, which therefore cannot wait for it and has to learn its pid through the
// pipe.
TEST(NativeServices, OwnedProcessesEndWithTheHost) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t hostPid = ::fork();
    if (hostPid == 0) {
        // The stand-in host: owns a child, then exits normally.
        const pid_t core = spawnSleeper();
        // A result that converts to true means the process was not taken. Status 3 then reports
        // that to the parent, and no pid is written.
        if (posix::ownProcess(core))
            ::_exit(3);
        ::write(pipeFds[1], &core, sizeof core);
        std::exit(0);  // runs the exit handlers, like a normal end of the host
    }
    ::close(pipeFds[1]);
    pid_t core = 0;
    ASSERT_EQ(::read(pipeFds[0], &core, sizeof core), static_cast<ssize_t>(sizeof core));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(hostPid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Polled because a signalled process does not vanish at once; it also has to be reaped by
    // whichever process inherited it.
    EXPECT_TRUE(test::waitUntil([&] { return test::processGone(core); }, 5s))
        << "owned process outlived the host";
    // Only after a failed expectation: keeps the sleeper from running out its 30 seconds.
    if (!test::processGone(core))
        ::kill(core, SIGKILL);
}

TEST(NativeServices, ListsRunningExecutables) {
    // A copy of sleep under a name of its own makes the entry unmistakable, whatever else is
    // running on the machine.
    QTemporaryDir dir;
    const QString probe = dir.filePath(QStringLiteral("pyxol-list-probe"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), probe));
    QFile::setPermissions(probe, QFile::ReadOwner | QFile::ExeOwner);
    // Kept in a variable because the pointer handed to spawnSleeper must stay valid through the
    // fork and exec.
    const QByteArray path = probe.toUtf8();
    const pid_t child = spawnSleeper(path.constData());
    // Until the child has replaced itself with the probe it still runs this test program.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(child))
                .endsWith(QStringLiteral("pyxol-list-probe"));
        },
        5s));

    Messenger messenger;
    registerNativeServices(messenger);
    // The child has to be alive during this call. It is stopped before the assertions, since a
    // failing ASSERT returns from the test and would leave it running.
    auto result = callNative(messenger, native::method::windowsListProcesses);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(result.isSuccess());
    ASSERT_TRUE(result.value.isList());
    std::vector<std::string> names;
    for (const auto& v : *result.value.list()) {
        ASSERT_TRUE(v.isString());
        names.push_back(*v.string());
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // In a sorted list equal names stand side by side, so this finds any duplicate: two running
    // copies of sleep must give one entry.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "pyxol-list-probe"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), ""), names.end());
    // An unreadable process directory gives no value, which callers can tell from an empty list.
    EXPECT_EQ(posix::runningExecutableNames("/nonexistent-proc"), std::nullopt);
}

// An ordinary user may not read another user's /proc/<pid>/exe; the name then comes from the
// command line, not from the 15-character "comm" ("pyxol-list-probe-long" would read
// "pyxol-list-prob").
TEST(NativeServices, ListsOtherUsersProgramsByTheirWholeName) {
    // This test runs in two roles. The root run starts the probe and then launches this same
    // program as an ordinary user with the variable set; that second run takes this branch and
    // does the actual listing.
    if (qEnvironmentVariableIsSet("PYXOL_LIST_AS_USER")) {
        const auto names = posix::runningExecutableNames();
        ASSERT_TRUE(names.has_value());
        EXPECT_NE(std::find(names->begin(), names->end(), "pyxol-list-probe-long"), names->end());
        return;
    }
    // Has to come after the branch above. The second run is not root, so it would otherwise skip,
    // exit with 0 and let the outer test pass without having listed anything.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a program an ordinary user cannot look into";
    QTemporaryDir dir;
    const QString probe = dir.filePath(QStringLiteral("pyxol-list-probe-long"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), probe));
    QFile::setPermissions(probe, QFile::ReadOwner | QFile::ExeOwner);
    const QByteArray path = probe.toUtf8();
    const pid_t child = spawnSleeper(path.constData());
    // Before its exec the child still shows the test program's command line, so the listing could
    // miss the probe.
    ASSERT_TRUE(test::waitUntil(
        [&] { return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(child)) == probe; },
        5s));
    QProcess asUser;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PYXOL_LIST_AS_USER", "1");
    asUser.setProcessEnvironment(environment);
    // Merged so that the inner run's failure text, on either stream, appears in the message of the
    // exit code check below.
    asUser.setProcessChannelMode(QProcess::MergedChannels);
    asUser.start("setpriv",
                 {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                  QCoreApplication::applicationFilePath(),
                  "--gtest_filter=NativeServices.ListsOtherUsersProgramsByTheirWholeName"});
    // The probe is killed only after this returns, because the inner run must find it alive.
    ASSERT_TRUE(asUser.waitForFinished(60000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(asUser.exitCode(), 0) << asUser.readAll().constData();
}

TEST(NativeServices, MachineIdentityFallsBackAndRejectsEmpty) {
    QTemporaryDir dir;
    // Writes a file into the temporary folder and returns its full path.
    auto file = [&](const char* name, const QByteArray& text) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return dir.filePath(name).toStdString();
    };
    const auto id = file("id", "0123456789abcdef\n");
    const auto blank = file("blank", " \n");
    const auto missing = dir.filePath("missing").toStdString();
    // Candidates are tried in order and the first with text wins, without its line end: the 17
    // bytes in "id" give 16 characters. Missing and whitespace-only files are both passed over.
    EXPECT_EQ(posix::machineIdentity({id, blank}), "0123456789abcdef");
    EXPECT_EQ(posix::machineIdentity({missing, id}), "0123456789abcdef");
    EXPECT_EQ(posix::machineIdentity({blank, id}), "0123456789abcdef");
    EXPECT_EQ(posix::machineIdentity({missing, blank}), std::nullopt);

    Messenger messenger;
    registerNativeServices(messenger);
    auto result = callNative(messenger, native::method::deviceIdentity);
    // Whether this machine has an identity is not known beforehand, so the service is compared
    // with the direct call, and either outcome can pass.
    if (posix::machineIdentity()) {
        ASSERT_TRUE(result.isSuccess());
        EXPECT_EQ(*result.value.string(), *posix::machineIdentity());
    } else {
        EXPECT_EQ(result.code, "device_identity_unavailable");
    }
}

TEST(NativeServices, PendingLinkKeepsOnlyTheNewestAndIsTakenOnce) {
    Messenger messenger;
    registerNativeServices(messenger);
    // Stored twice before anything is taken: the second link replaces the first, and comes back
    // with its percent escapes untouched.
    storePendingLink("pyxol://import?url=https%3A%2F%2Fa.example");
    storePendingLink("pyxol://import?url=https%3A%2F%2Fb.example");
    auto first = callNative(messenger, native::method::windowsTakePendingLink);
    auto second = callNative(messenger, native::method::windowsTakePendingLink);
    EXPECT_EQ(first.value, EncodableValue("pyxol://import?url=https%3A%2F%2Fb.example"));
    EXPECT_EQ(second.value, EncodableValue(""));
    // Anything that is not a service of this module is left alone.
    EXPECT_TRUE(callNative(messenger, "windowDrag").isNotImplemented());
}

TEST(NativeServices, ElevatedRestartOutcomes) {
    QTemporaryDir dir;
    const QString declined = dir.filePath("declined");
    const QString broken = dir.filePath("broken");
    const QString accepted = dir.filePath("accepted");
    const QString record = dir.filePath("arguments");
    test::writeExecutable(declined, "exit 126\n");
    test::writeExecutable(broken, "exit 127\n");
    // Agrees at once: records its arguments and runs the program it was given (the last but
    // one argument) the way pkexec does, by replacing itself.
    test::writeExecutable(accepted, "printf '%s\\n' \"$@\" > '" + record.toUtf8() +
                                        "'\nfor a; do prog=$last; last=$a; done\n"
                                        "exec \"$prog\" --gtest_filter=-* >/dev/null\n");

    // Three outcomes are kept apart: true for a start that was agreed to, false for exit code 126,
    // and no value for 127 or a program that cannot be started.
    EXPECT_EQ(posix::restartElevated(declined.toStdString()), false);
    EXPECT_EQ(posix::restartElevated(broken.toStdString()), std::nullopt);
    EXPECT_EQ(posix::restartElevated(dir.filePath("missing").toStdString()), std::nullopt);
    // No value marks a variable that was unset, so it can be removed again later instead of being
    // left set but empty.
    std::map<const char*, std::optional<QByteArray>> saved;
    for (const char* name : {"XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS"}) {
        if (qEnvironmentVariableIsSet(name))
            saved[name] = qgetenv(name);
        else
            saved[name] = std::nullopt;
    }
    qputenv("XDG_DATA_HOME", "/home/someone/.local/share");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
    // Given "... program pid-option", the script's loop ends with last holding the pid option and
    // prog the program. The filter -* excludes every test, so the restarted copy ends without
    // running this test again. EXPECT lets the restore below run even on failure.
    EXPECT_EQ(posix::restartElevated(accepted.toStdString()), true);
    for (const auto& [name, value] : saved) {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }

    const QStringList args =
        QString::fromUtf8(test::readFile(record).c_str()).split('\n', Qt::SkipEmptyParts);
    // Guards the two accesses counted from the end.
    ASSERT_GE(args.size(), 2);
    // The pid is this process's own, so the new copy can tell which instance it replaces.
    EXPECT_EQ(args.last(), QStringLiteral("--pyxol-restart-pid=%1").arg(::getpid()));
    EXPECT_EQ(args[args.size() - 2], QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    // The root copy reaches this user's vault and key store.
    EXPECT_TRUE(args.contains("XDG_DATA_HOME=/home/someone/.local/share"))
        << args.join(' ').toStdString();
    EXPECT_TRUE(args.contains("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"));
}

}  // namespace
}  // namespace pyxol::host
