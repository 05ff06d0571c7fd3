// pyxol-cli fetch URL: downloads a subscription exactly as the application does (same fetcher,
// limits, public-address rule and compatible retry), with this machine's hardware id.
//   {"metadata": {...}, "preview": {"candidates": n, "issues": [{"code", "index"}]}, "bytes": n}
//   or {"error": code, "status"?: n, "retryAfter"?: seconds}
// pyxol-cli check-url URL: {"valid": bool, "origin"?: text, "error"?: code}
// pyxol-cli is-public ADDRESS: {"public": bool}
// The URL is never printed back: it may carry the user's subscription token.

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QUrl>

#include <iostream>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/base/app_identity.h"
#include "app/base/https_url.h"
#include "app/importing/device_identity.h"
#include "app/importing/import_parser.h"
#include "app/importing/subscription_fetcher.h"
#include "cli/cli_command.h"
#include "engine/method_channel.h"

namespace {

using nlohmann::ordered_json;

constexpr const char* fetchUsage = "fetch URL";
constexpr const char* checkUsage = "check-url URL";
constexpr const char* publicUsage = "is-public ADDRESS";

void print(const ordered_json& out) {
    std::cout << out.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << std::endl;
}

// The machine identity as the host would report it on this platform.
std::optional<std::string> machineIdentity() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile file(QString::fromUtf8(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = file.read(4096).trimmed();
        if (!text.isEmpty())
            return text.toStdString();
    }
    return std::nullopt;
}

struct FetchResult {
    std::optional<pyxol::SubscriptionDownload> download;
    std::optional<std::string> error;
    std::optional<int> status;
    std::optional<long long> retryAfter;
};

QCoro::Task<void> download(pyxol::SubscriptionFetcher& fetcher, QString url, FetchResult& result,
                           bool& done) {
    auto task = fetcher.fetchSubscription(url);
    try {
        result.download.emplace(co_await std::move(task));
    } catch (const pyxol::HttpDownloadFailure& failure) {
        result.error = failure.code();
        result.status = failure.status();
        if (failure.retryAfter())
            result.retryAfter = failure.retryAfter()->count();
    } catch (const pyxol::DownloadFailure& failure) {
        result.error = failure.code();
    }
    done = true;
}

int runFetch(const std::vector<std::string>& args) {
    if (args.size() != 1)
        return pyxol::cli::usageError(fetchUsage);
    QCoro::waitFor(pyxol::initializeAppIdentity());

    // The host answers "deviceIdentity" in the application; here the command answers it itself.
    pyxol::Messenger messenger;
    pyxol::MethodChannel host(&messenger, "pyxol/native");
    const auto identity = machineIdentity();
    host.setMethodCallHandler(
        [identity](const pyxol::MethodCall& call, std::shared_ptr<pyxol::MethodReply> reply) {
            if (call.method != "deviceIdentity")
                return reply->notImplemented();
            if (!identity)
                return reply->error("device_identity_unavailable", "Unavailable");
            reply->success(pyxol::EncodableValue(*identity));
        });
    pyxol::DeviceIdentity device(&messenger);
    pyxol::SubscriptionFetcher fetcher(pyxol::FetcherSettings::subscriptions(), &device);

    // The event loop runs until the download ends: a subscription download awaits several
    // workers in a row, which QCoro::waitFor's private loop does not always wake for.
    FetchResult result;
    bool done = false;
    auto running = download(fetcher, QString::fromStdString(args[0]), result, done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (result.error) {
        ordered_json out = {{"error", *result.error}};
        if (result.status)
            out["status"] = *result.status;
        if (result.retryAfter)
            out["retryAfter"] = *result.retryAfter;
        print(out);
        return 1;
    }
    const auto& text = result.download->text;
    const pyxol::ImportPreview preview = pyxol::ImportParser::parse(text);
    ordered_json issues = ordered_json::array();
    for (const auto& issue : preview.issues()) {
        issues.push_back(
            {{"code", issue.code}, {"index", issue.index ? ordered_json(*issue.index) : nullptr}});
    }
    ordered_json out = ordered_json::object();
    out["metadata"] = ordered_json::parse(result.download->metadata.json().dump());
    out["preview"] = {{"candidates", preview.candidates().size()}, {"issues", std::move(issues)}};
    out["bytes"] = text.size();
    print(out);
    return 0;
}

int runCheckUrl(const std::vector<std::string>& args) {
    if (args.size() != 1)
        return pyxol::cli::usageError(checkUsage);
    // The argument's own bytes are checked: a QString copy would turn bytes that are not UTF-8
    // into replacement characters and pass them.
    const auto parsed = pyxol::parseHttpsUrl(args[0]);
    if (!parsed) {
        print({{"valid", false},
               {"error", "invalid_https_source"},
               {"message", "Enter a valid HTTPS URL."}});
        return 1;
    }
    // An address literal that is not public is refused by every download, so the URL is not
    // valid for fetch either. Host names are judged when they resolve.
    const QString host = QString::fromStdString(parsed->resolveHost);
    QHostAddress literal;
    if (literal.setAddress(host) && !pyxol::SubscriptionFetcher::isPublic(host)) {
        print({{"valid", false},
               {"error", "non_public_address"},
               {"message", "The address is not a public internet address; downloads refuse it."}});
        return 1;
    }
    print({{"valid", true}, {"origin", parsed->origin()}});
    return 0;
}

int runIsPublic(const std::vector<std::string>& args) {
    if (args.size() != 1)
        return pyxol::cli::usageError(publicUsage);
    print({{"public", pyxol::SubscriptionFetcher::isPublic(QString::fromStdString(args[0]))}});
    return 0;
}

const pyxol::cli::Registration fetchRegistration{{"fetch", fetchUsage, runFetch}};
const pyxol::cli::Registration checkRegistration{{"check-url", checkUsage, runCheckUrl}};
const pyxol::cli::Registration publicRegistration{{"is-public", publicUsage, runIsPublic}};

}  // namespace
