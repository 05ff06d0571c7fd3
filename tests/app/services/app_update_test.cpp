// Application updates: version order, the release document, signatures, and the verified
// download and hand-off against the loopback HTTPS fixture acting as the update service.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/errors.h"
#include "app/services/app_release.h"
#include "app/services/app_update_controller.h"
#include "app/services/app_update_service.h"
#include "app/services/app_updater.h"
#include "app/services/release_signature.h"
#include "tests/support/test_support.h"
#include "tools/https_fixture/https_fixture_process.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Gives the checksum as 64 lower-case hex digits, the form used for linux_sha256 and handed to the
// installer.
QString sha256Of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

TEST(AppVersions, FollowSemanticVersioningPrecedence) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"1.4.0-beta.2", "1.4.0", -1},
        {"1.4.1-rc.1", "1.4.1-beta.11", 1},
        {"1.2.3+45", "1.2.3+46", 0},
        {"1.10.0", "1.9.9", 1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "1.0.0", -1},
        {"2.0.0", "2.0.0", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareAppVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, which catches a comparison that handles a
        // special case on one side only. Equal versions stay at 0.
        EXPECT_EQ(compareAppVersions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

// All documents are read as version 1.5.1 on "linux". A minimum of 1.6.0 therefore makes the
// update required and 1.5.0 does not, while force_update does so regardless of the version.
TEST(AppRelease, ReadsThePlatformMembersAndRefusesBadValues) {
    struct Case {
        const char* document;
        const char* error;  // FormatError text, or "" for success
        const char* version;
        bool hasUrl;
        bool required;
        int ttl;
    };
    // In the second document the platform's own 1.6.0 wins over the general 1.0.0. A document
    // without a ttl gets 3600; 59 and 86401 are refused outright, not clamped. An address must be
    // https and carry no user name or password.
    const Case cases[] = {
        {R"({"last_version":"1.5.0","update_url_linux":"","ttl":120})", "", "1.5.0", false, false,
         120},
        {R"({"last_version":"1.0.0","last_version_platform":{"linux":"1.6.0"},
             "update_url_linux":"https://dl.example/p.deb","linux_size":10})",
         "", "1.6.0", true, false, 3600},
        {R"({"last_version":"1.6.0","min_app_version":"1.6.0"})", "", "1.6.0", false, true, 3600},
        {R"({"last_version":"1.6.0","min_app_version":"1.5.0"})", "", "1.6.0", false, false, 3600},
        {R"({"last_version":"1.6.0","force_update":true})", "", "1.6.0", false, true, 3600},
        {R"({"last_version":"1.6.0","ttl":59})", "Invalid update TTL", "", false, false, 0},
        {R"({"last_version":"1.6.0","ttl":86401})", "Invalid update TTL", "", false, false, 0},
        {R"({"last_version":"1.6"})", "Invalid release version", "", false, false, 0},
        {R"({"last_version":"1.6.0","update_url_linux":"http://dl.example/p.deb"})",
         "Invalid update URL", "", false, false, 0},
        {R"({"last_version":"1.6.0","update_url_linux":"https://u:p@dl.example/p.deb"})",
         "Invalid update URL", "", false, false, 0},
        {R"({"last_version":"1.6.0","min_app_version":"x"})", "Invalid minimum version", "", false,
         false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const Json document = Json::parse(c.document);
        if (*c.error) {
            // Caught by hand because the message is compared, not just the type. Reaching
            // ADD_FAILURE means that a bad document was accepted.
            try {
                AppRelease::parse(document, "1.5.1", "linux");
                ADD_FAILURE() << "parsed";
            } catch (const FormatError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            // A refused document yields no release, so the checks below do not apply to it.
            continue;
        }
        auto release = AppRelease::parse(document, "1.5.1", "linux");
        ASSERT_TRUE(release);
        EXPECT_EQ(release->version, c.version);
        EXPECT_EQ(release->updateUrl.has_value(), c.hasUrl);
        EXPECT_EQ(release->required, c.required);
        EXPECT_EQ(release->ttl, c.ttl);
    }
    // A document without last_version is no error: it yields an empty result, meaning that no
    // release is announced.
    EXPECT_FALSE(AppRelease::parse(Json::parse(R"({"ttl":120})"), "1.5.1", "linux"));
    // Windows members are not this platform's package.
    auto windows = AppRelease::parse(
        Json::parse(R"({"last_version":"2.0.0","update_url_windows":"https://x.example/a.zip"})"),
        "1.5.1", "linux");
    ASSERT_TRUE(windows);
    EXPECT_FALSE(windows->updateUrl);
}

// The signed message covers platform, version, address, size and checksum. Each altered message
// changes exactly one of them, so a field left out of the message would let its variant pass.
TEST(ReleaseSignature, CoversEveryDescribedField) {
    const QByteArray pem = *newReleasePrivateKey();
    const QString publicKey = *releasePublicKey(pem);
    const QString sha = sha256Of("package");
    const QByteArray message =
        releaseSigningMessage("linux", "1.2.3", "https://dl.example/p.deb", 7, sha);
    const QString signature = *signRelease(pem, message);
    EXPECT_TRUE(verifyReleaseSignature(publicKey, message, signature));
    const QByteArray altered[] = {
        releaseSigningMessage("windows", "1.2.3", "https://dl.example/p.deb", 7, sha),
        releaseSigningMessage("linux", "1.2.4", "https://dl.example/p.deb", 7, sha),
        releaseSigningMessage("linux", "1.2.3", "https://evil.example/p.deb", 7, sha),
        releaseSigningMessage("linux", "1.2.3", "https://dl.example/p.deb", 8, sha),
        releaseSigningMessage("linux", "1.2.3", "https://dl.example/p.deb", 7, sha256Of("x")),
    };
    for (const auto& m : altered)
        EXPECT_FALSE(verifyReleaseSignature(publicKey, m, signature)) << m.constData();
    // The message and signature are intact here, but the public key belongs to another pair.
    EXPECT_FALSE(
        verifyReleaseSignature(*releasePublicKey(*newReleasePrivateKey()), message, signature));
    // Text that cannot be decoded counts as a failed check and raises no exception.
    EXPECT_FALSE(verifyReleaseSignature(publicKey, message, QStringLiteral("not base64!")));
    EXPECT_FALSE(verifyReleaseSignature(QString(), message, signature));
}

// Runs the real signing tool as a separate process, so file modes, exit codes and printed output
// are checked as a release maker would meet them.
TEST(ReleaseSigner, GeneratesAKeyPairOnceWithThePrivateHalfForItsOwnerOnly) {
    QTemporaryDir temp;
    const QString folder = temp.filePath("keys");
    // Returns the exit code. Printed output is trimmed, because the key is compared as a bare
    // value without its line end.
    auto run = [](const QStringList& args, QByteArray* out = nullptr) {
        QProcess tool;
        tool.start(test::buildDir() + "/pyxol-sign-release", args);
        EXPECT_TRUE(tool.waitForFinished(30000));
        if (out)
            *out = tool.readAllStandardOutput().trimmed();
        return tool.exitCode();
    };
    QByteArray printed;
    ASSERT_EQ(run({"--generate-key", folder}, &printed), 0);
    const QString keyFile = folder + "/pyxol-release-key.pem";
    // Qt keeps separate bits for the owner and for the current user. The mask 0x7077 selects
    // owner, group and others and leaves out the user bits, 0x0700, which would otherwise spoil
    // the comparison.
    EXPECT_EQ(QFileInfo(keyFile).permissions() & 0x7077,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // For the folder it is enough that group and others have no rights.
    EXPECT_EQ(QFileInfo(folder).permissions() & 0x0077, 0);
    const QByteArray pem = QByteArray::fromStdString(test::readFile(keyFile));
    // The printed key is the setting's form of the written key's public half, and verifies what
    // the written key signs.
    EXPECT_EQ(QString::fromLatin1(printed), releasePublicKey(pem).value_or("none"));
    // Deriving the public half from the stored file must give the same text as was printed when
    // the key was made.
    QByteArray shown;
    ASSERT_EQ(run({"--key", keyFile, "--public-key"}, &shown), 0);
    EXPECT_EQ(shown, printed);
    const QByteArray message =
        releaseSigningMessage("linux", "1.0.0", "https://x.example/p.deb", 1, sha256Of("p"));
    EXPECT_TRUE(
        verifyReleaseSignature(QString::fromLatin1(printed), message, *signRelease(pem, message)));
    // A second run never replaces a key that may already sign releases.
    EXPECT_EQ(run({"--generate-key", folder}), 1);
    // Besides the exit code of 1, the bytes on disk must be the ones written first: a replaced key
    // could no longer sign for clients that know the old public half.
    EXPECT_EQ(QByteArray::fromStdString(test::readFile(keyFile)), pem);
}

// One HTTPS server and one signing key serve the whole suite, while each test has its own
// temporary directory. Served files and the request log carry over from test to test, so tests
// compare request counts with an earlier reading and not with zero.
class UpdateFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new fixture::HttpsFixture(test::sourceDir());
        key = new QByteArray(*newReleasePrivateKey());
    }
    static void TearDownTestSuite() {
        delete server;
        delete key;
    }
    // A server that did not come up fails each test here, before its address or policy is used.
    void SetUp() override {
        ASSERT_TRUE(server->ready());
        ASSERT_TRUE(temp.isValid());
    }

    // The fixture's policy plus a host on a private address ("private.test" → 10.0.0.1).
    static std::shared_ptr<const AddressPolicy> policy() {
        // Works on a copy, so the added private host does not change the server's own policy.
        auto p = std::make_shared<AddressPolicy>(*server->policy());
        p->knownAddresses["private.test"] = {"10.0.0.1"};
        return p;
    }

    // An existing file of the same name is replaced. A name such as "api_v1_hop.deb" answers the
    // path /v1/hop.deb, and companion files ending in ".status" and ".headers" set the status and
    // headers of that answer.
    static void serve(const QString& name, const QByteArray& bytes) {
        QFile f(server->staticDirectory() + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    // The release document as pyxol-sign-release writes it for a package served by the fixture.
    static Json signedDocument(const QString& packageFile, const QString& url,
                               const QString& version = "9.0.0") {
        // The tool takes its key from a file, so the suite's key is written out first. It has to
        // be closed before the tool starts, as buffered bytes might otherwise not be on disk yet.
        const QString keyPath = server->directory() + "/release-key.pem";
        QFile k(keyPath);
        EXPECT_TRUE(k.open(QIODevice::WriteOnly | QIODevice::Truncate));
        k.write(*key);
        k.close();
        QProcess tool;
        // The package is read from the local static directory, while the address is passed
        // separately, as the place from which clients will fetch it.
        tool.start(test::buildDir() + "/pyxol-sign-release",
                   {"--key", keyPath, "--version", version, "--url", url, "--package",
                    server->staticDirectory() + "/" + packageFile});
        EXPECT_TRUE(tool.waitForFinished(30000));
        EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().constData();
        return Json::parse(tool.readAllStandardOutput().toStdString());
    }

    // The stall limit is a parameter so that the slow transfer can be tried with 300 ms while the
    // others keep 30 s. Downloads go below the test's temporary directory and disappear with it.
    AppUpdater updater(std::chrono::milliseconds stall = 30s) const {
        AppUpdater::Options o;
        o.publicKey = *releasePublicKey(*key);
        o.policy = policy();
        o.stallTimeout = stall;
        o.temporaryDirectory = temp.path();
        return AppUpdater(o);
    }

    // Dereferences the result directly, so the document must contain last_version. It is read as
    // an installation at 1.0.0, below the 9.0.0 used in these tests.
    static AppRelease releaseOf(const Json& document) {
        return *AppRelease::parse(document, "1.0.0", "linux");
    }

    // Downloads; "ok" or the failure code.
    std::string download(const AppUpdater& u, const AppRelease& release, QString* file = nullptr,
                         QString* folder = nullptr) {
        // The folder is made before the download and reported even when that fails, so a test can
        // look for leftovers in it.
        const QString dir = u.createFolder();
        if (folder)
            *folder = dir;
        std::string code = "ok";
        // The lambda is kept in a named variable because a coroutine reaches its captures through
        // the lambda object, which must outlive the suspended task. The captured locals stay valid
        // because this function waits for the end.
        auto task = [&]() -> QCoro::Task<void> {
            auto d = u.download(release, dir, {});
            QString path;
            try {
                path = co_await std::move(d);
            } catch (...) {
                // Turns whatever exception was thrown into the short code that the tests compare.
                // The path stays empty in that case.
                code = updateFailureCode(std::current_exception());
            }
            if (file)
                *file = path;
        };
        EXPECT_TRUE(test::runWithin(task(), 60s));
        return code;
    }

    static inline fixture::HttpsFixture* server = nullptr;
    static inline QByteArray* key = nullptr;
    QTemporaryDir temp;
};

// Follows one update from the check through download and installation, then alters the stored file
// and tries to install it again. The later steps build on the controller's state from the earlier
// ones, so their order matters.
TEST_F(UpdateFixture, SignedPackageIsStoredPrivatelyAndHandedOver) {
    const QByteArray package = QByteArray(200'000, 'p') + "end";
    serve("good.deb", package);
    const Json document = signedDocument("good.deb", "https://sub.test/static/good.deb");
    // This name answers /v1/public/app/config/remote, the path the service asks for, as the
    // recorded request confirms below.
    serve("api_v1_public_app_config_remote", QByteArray::fromStdString(document.dump()));

    auto service = std::make_unique<AppUpdateService>("https://sub.test", policy(), "linux");
    std::vector<std::pair<QString, QString>> handed;
    AppUpdateController::Options options;
    options.currentVersion = "1.0.0";
    // Takes the place of opening the package on the system and records what would have been handed
    // over.
    options.installer = [&](QString path, QString sha) -> QCoro::Task<void> {
        handed.emplace_back(path, sha);
        co_return;
    };
    AppUpdateController controller(std::move(service), std::make_unique<AppUpdater>(updater()),
                                   options);
    std::vector<double> progress;
    QObject::connect(&controller, &AppUpdateController::changed,
                     [&] { progress.push_back(controller.progress()); });

    // The server's log already holds requests of earlier tests. The count taken here is therefore
    // the index of the first request that check() makes.
    const auto before = server->requests().size();
    ASSERT_TRUE(test::runWithin(controller.check(true), 30s));
    ASSERT_TRUE(controller.available()) << controller.errorCode().value_or("");
    const auto request = server->requests().at(before);
    EXPECT_EQ(request.value("path").toString().toStdString(),
              "/v1/public/app/config/remote?platform=linux&app_version=1.0.0");
    // The check must not send a hardware identifier along with the platform and version.
    EXPECT_TRUE(request.value("hwid").isNull());

    ASSERT_TRUE(test::runWithin(controller.download(), 60s));
    ASSERT_TRUE(controller.downloadedFile()) << controller.errorCode().value_or("");
    const QString file = *controller.downloadedFile();
    // The stored name is fixed and does not follow the served "good.deb".
    EXPECT_EQ(QFileInfo(file).fileName(), "update.deb");
    EXPECT_EQ(QFileInfo(file).permissions() & 0x7077,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The folder carries the execute bit as well, without which its owner could not enter it.
    EXPECT_EQ(QFileInfo(QFileInfo(file).path()).permissions() & 0x7077,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_TRUE(QFileInfo(QFileInfo(file).path()).fileName().startsWith("pyxol-update-"));
    EXPECT_EQ(test::readFile(file), package.toStdString());
    EXPECT_DOUBLE_EQ(controller.progress(), 1.0);

    bool before_install = false;
    auto beforeInstall = [&]() -> QCoro::Task<void> {
        before_install = true;
        co_return;
    };
    // The first callback must have run by the time installation completes. The installer receives
    // the checksum along with the path, so it can check the file against it.
    ASSERT_TRUE(test::runWithin(controller.install(beforeInstall, [] {}), 30s));
    EXPECT_TRUE(before_install);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].first, file);
    EXPECT_EQ(handed[0].second, sha256Of(package));
    EXPECT_TRUE(controller.installerOpened());
    EXPECT_FALSE(controller.error());

    // A package altered after its download is never handed over, and must be fetched again.
    QFile altered(file);
    // ReadWrite leaves the content in place, where WriteOnly alone would truncate it. One byte at
    // offset 10 changes and the size stays the same, so the change shows in the checksum but not
    // in the length.
    ASSERT_TRUE(altered.open(QIODevice::ReadWrite));
    altered.seek(10);
    altered.write("X");
    // Closing writes out the buffered byte, so the following install() reads the altered file.
    altered.close();
    ASSERT_TRUE(test::runWithin(controller.install(beforeInstall, [] {}), 30s));
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_EQ(controller.errorCode(), "package_changed");
    EXPECT_EQ(controller.error(), AppUpdateController::installFailedText);
    EXPECT_FALSE(controller.downloadedFile());
}

// Each case departs from a valid signed document in one respect. Whatever the reason for the
// refusal, the download folder must be empty afterwards.
TEST_F(UpdateFixture, RefusedPackagesLeaveNothingBehind) {
    const QByteArray package(5000, 'q');
    serve("pkg.deb", package);
    const QString url = "https://sub.test/static/pkg.deb";
    const Json good = signedDocument("pkg.deb", url);

    struct Case {
        const char* name;
        std::function<Json()> document;
        std::string code;
        // False means that the refusal must come from the description alone, with no request
        // reaching the server.
        bool requestsSent;
    };
    // Changes one member and keeps the old signature, so the document no longer matches what was
    // signed.
    auto with = [&](const char* member, Json value) {
        Json d = good;
        d[member] = std::move(value);
        return d;
    };
    // Signed descriptions of what the server will not deliver as described.
    auto signedFor = [&](const QString& servedUrl, qint64 size, const QString& sha) {
        // The altered description is parsed, and the message built from it is signed again. The
        // signature is then valid and only the delivered bytes can contradict it.
        Json d = good;
        d["update_url_linux"] = servedUrl.toStdString();
        d["linux_size"] = size;
        d["linux_sha256"] = sha.toStdString();
        AppRelease r = *AppRelease::parse(d, "1.0.0", "linux");
        d["linux_signature"] = signRelease(*key, r.signingMessage())->toStdString();
        return d;
    };
    // A wrong checksum shares the code "invalid_signature" with a bad signature, but it can be
    // found only after the transfer, hence the request. With 4999 announced for a file of 5000
    // bytes the size is reported instead, and a name ending in .zip is turned down before anything
    // is fetched.
    const Case cases[] = {
        {"unsigned",
         [&] {
             Json d = good;
             d.erase("linux_signature");
             return d;
         },
         "invalid_signature", false},
        {"signed by another key",
         [&] {
             AppRelease r = releaseOf(good);
             return with("linux_signature",
                         signRelease(*newReleasePrivateKey(), r.signingMessage())->toStdString());
         },
         "invalid_signature", false},
        {"signature of other bytes", [&] { return with("linux_size", 4999); }, "invalid_signature",
         false},
        {"wrong checksum", [&] { return signedFor(url, 5000, sha256Of("other")); },
         "invalid_signature", true},
        {"announced size differs", [&] { return signedFor(url, 4999, sha256Of(package)); },
         "size_changed", true},
        {"not a package",
         [&] { return signedFor("https://sub.test/static/pkg.zip", 5000, sha256Of(package)); },
         "unsupported_package", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = server->requests().size();
        QString folder;
        EXPECT_EQ(download(updater(), releaseOf(c.document()), nullptr, &folder), c.code);
        EXPECT_TRUE(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
        if (!c.requestsSent) {
            EXPECT_EQ(server->requests().size(), before);
        }
    }
}

TEST_F(UpdateFixture, HostileTransfersAreCutOff) {
    // Served through "/v1/…" so that the URL path ends in ".deb"; every description is signed,
    // so only the transfer itself is at fault.
    struct Case {
        const char* name;
        QString path;  // under https://sub.test
        // Compared with a body of 100 bytes. When the server announces that length, 99 fails at
        // once as "size_changed". With ?close=1 no length is announced, so the bytes are counted:
        // the 100th exceeds 99, and an end after 100 falls short of 101.
        qint64 describedSize;
        std::string code;
        std::chrono::milliseconds stall;
    };
    // The one body that is really delivered; its checksum goes into every description below.
    serve("api_v1_files_short.deb", QByteArray(100, 's'));
    serve("api_v1_hop.deb", "moved");
    serve("api_v1_hop.deb.status", "302");
    // The host is the permitted one and only the scheme is wrong, so the redirect must fail on
    // plain HTTP.
    serve("api_v1_hop.deb.headers", R"([["location", "http://sub.test/static/pkg.deb"]])");
    serve("api_v1_private.deb", "moved");
    serve("api_v1_private.deb.status", "307");
    // Here the scheme is fine, but the policy maps the host to 10.0.0.1. The address rules
    // therefore have to be applied to redirect targets as well as to the first address.
    serve("api_v1_private.deb.headers", R"([["location", "https://private.test/p.deb"]])");
    // The two addresses point at each other, so without a limit on redirects the download would
    // not end.
    serve("api_v1_loop1.deb", "moved");
    serve("api_v1_loop1.deb.status", "302");
    serve("api_v1_loop1.deb.headers", R"([["location", "/v1/loop2.deb"]])");
    serve("api_v1_loop2.deb", "moved");
    serve("api_v1_loop2.deb.status", "302");
    serve("api_v1_loop2.deb.headers", R"([["location", "/v1/loop1.deb"]])");
    const Case cases[] = {
        {"announced length differs", "/v1/files/short.deb", 99, "size_changed", 30s},
        {"unannounced body longer than described", "/v1/files/short.deb?close=1", 99,
         "size_exceeded", 30s},
        {"unannounced body shorter than described", "/v1/files/short.deb?close=1", 101,
         "size_mismatch", 30s},
        {"slow drip", "/v1/files/short.deb?drip=1", 100, "stalled", 300ms},
        {"redirect to plain HTTP", "/v1/hop.deb", 100, "invalid_https_source", 30s},
        {"redirect to a private address", "/v1/private.deb", 100, "non_public_address", 30s},
        {"endless redirects", "/v1/loop1.deb", 100, "redirect_limit", 30s},
        {"server error", "/v1/missing.deb", 100, "http_failure", 30s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand because most cases need a size or address that does not fit a real
        // package.
        Json d = Json::object();
        d["last_version"] = "9.0.0";
        d["update_url_linux"] = ("https://sub.test" + c.path).toStdString();
        d["linux_size"] = c.describedSize;
        d["linux_sha256"] = sha256Of(QByteArray(100, 's')).toStdString();
        // Parsed once without a signature to obtain the message to sign, then again below with the
        // signature in place.
        AppRelease r = releaseOf(d);
        d["linux_signature"] = signRelease(*key, r.signingMessage())->toStdString();
        QString folder;
        EXPECT_EQ(download(updater(c.stall), releaseOf(d), nullptr, &folder), c.code);
        // A transfer cut off halfway must take its partial file with it; the folder itself may
        // remain.
        EXPECT_TRUE(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }
}

}  // namespace
}  // namespace pyxol
