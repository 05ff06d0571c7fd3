// pyxol-sign-release: prints the members of a release document that describe one package, with
// its size, SHA-256 and Ed25519 signature, ready to be merged into the document the update
// service publishes.
//
//   pyxol-sign-release --key PRIVATE.pem --version 1.4.0 --url https://…/pyxol_1.4.0_amd64.deb
//                      --package pyxol_1.4.0_amd64.deb [--platform linux]
//   pyxol-sign-release --key PRIVATE.pem --public-key
//   pyxol-sign-release --generate-key DIR
//
// The key is an Ed25519 private key in PEM (openssl genpkey -algorithm ed25519 -out key.pem);
// --public-key prints the base64 public key that the application is built or configured with.
// --generate-key makes a new key pair: the private key goes to DIR/pyxol-release-key.pem
// (the folder is created 0700 when missing, the file 0600, an existing one is never replaced),
// and the public key is printed in the form the "updatePublicKey" setting and the build's
// PYXOL_UPDATE_PUBLIC_KEY take.
// Exit codes: 0 done, 1 a file or key could not be used, 2 bad arguments.

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/services/app_release.h"
#include "app/services/release_signature.h"

using namespace pyxol;

namespace {

int usage() {
    std::fputs(
        "usage: pyxol-sign-release --key KEY.pem --version V --url URL --package FILE "
        "[--platform linux]\n"
        "       pyxol-sign-release --key KEY.pem --public-key\n"
        "       pyxol-sign-release --generate-key DIR\n",
        stderr);
    return 2;
}

int fail(const char* text) {
    std::fprintf(stderr, "pyxol-sign-release: %s\n", text);
    return 1;
}

// Writes a new private key to `folder`/pyxol-release-key.pem, readable by its owner only, and
// prints its public key.
int generateKey(const QString& folder) {
    const QByteArray dir = QFile::encodeName(folder);
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST)
        return fail("cannot create the key folder");
    struct stat info {};
    if (::stat(dir.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail("the key folder is not a folder");
    const auto pem = newReleasePrivateKey();
    const auto publicKey = pem ? releasePublicKey(*pem) : std::nullopt;
    if (!pem || !publicKey)
        return fail("cannot generate an Ed25519 key");
    const QByteArray path = dir + "/pyxol-release-key.pem";
    // O_EXCL: a key that may already sign releases is never overwritten.
    const int fd =
        ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(errno == EEXIST ? "the folder already holds pyxol-release-key.pem"
                                    : "cannot create the key file");
    }
    qsizetype written = 0;
    while (written < pem->size()) {
        const ssize_t n =
            ::write(fd, pem->constData() + written, std::size_t(pem->size() - written));
        if (n <= 0)
            break;
        written += n;
    }
    const bool complete = written == pem->size() && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!complete) {
        ::unlink(path.constData());
        return fail("cannot write the key file");
    }
    std::printf("%s\n", publicKey->toUtf8().constData());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString key, version, url, package, platform = QStringLiteral("linux"), generate;
    bool publicKey = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        auto next = [&](QString& out) {
            if (i + 1 >= args.size())
                return false;
            out = args[++i];
            return true;
        };
        bool ok = true;
        if (a == QLatin1String("--key"))
            ok = next(key);
        else if (a == QLatin1String("--version"))
            ok = next(version);
        else if (a == QLatin1String("--url"))
            ok = next(url);
        else if (a == QLatin1String("--package"))
            ok = next(package);
        else if (a == QLatin1String("--platform"))
            ok = next(platform);
        else if (a == QLatin1String("--generate-key"))
            ok = next(generate);
        else if (a == QLatin1String("--public-key"))
            publicKey = true;
        else
            ok = false;
        if (!ok)
            return usage();
    }
    if (!generate.isEmpty())
        return key.isEmpty() && !publicKey ? generateKey(generate) : usage();
    if (key.isEmpty())
        return usage();
    QFile keyFile(key);
    if (!keyFile.open(QIODevice::ReadOnly))
        return fail("cannot read the key file");
    const QByteArray pem = keyFile.readAll();

    if (publicKey) {
        auto text = releasePublicKey(pem);
        if (!text)
            return fail("not an Ed25519 private key");
        std::printf("%s\n", text->toUtf8().constData());
        return 0;
    }
    if (version.isEmpty() || url.isEmpty() || package.isEmpty() || platform.isEmpty())
        return usage();
    if (!isAppVersion(version))
        return fail("the version does not match the release version grammar");
    QFile file(package);
    if (!file.open(QIODevice::ReadOnly))
        return fail("cannot read the package");
    const auto digest = sha256OfOpenFile(file);
    if (!digest)
        return fail("cannot read the package");
    const qint64 size = file.size();

    // Check the URL the way the application will read it.
    nlohmann::json document = nlohmann::json::object();
    const std::string word = platform.toStdString();
    document["last_version_platform"] = {{word, version.toStdString()}};
    document["update_url_" + word] = url.toStdString();
    document[word + "_size"] = size;
    document[word + "_sha256"] = digest->toStdString();
    std::optional<AppRelease> release;
    try {
        release = AppRelease::parse(document, version, platform);
    } catch (const std::exception&) {
    }
    if (!release || !release->updateUrl)
        return fail("the URL must be an HTTPS URL with a host and no user information");
    const auto signature = signRelease(pem, release->signingMessage());
    if (!signature)
        return fail("not an Ed25519 private key");
    document[word + "_signature"] = signature->toStdString();
    std::printf("%s\n", document.dump(2).c_str());
    return 0;
}
