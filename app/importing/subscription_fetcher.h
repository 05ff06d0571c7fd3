#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/base/download_failure.h"
#include "app/base/subscription_metadata.h"
#include "app/importing/address_policy.h"

namespace pyxol {

class DeviceIdentity;

// Limits of one fetcher, fixed for its life.
struct FetcherSettings {
    std::size_t maxResponseBytes = 10'000'000;  // raw body, announced or received
    std::size_t maxDecodedBytes = 50'000'000;   // body after gzip
    int maxRedirects = 3;
    std::chrono::milliseconds deadline{30'000};  // the whole exchange, redirects included
    bool allowCrossOriginAssetRedirects = false;
    QString userAgent;  // empty: "pyxol/" + version + " " + platform word

    // The fetchers of the application.
    static FetcherSettings subscriptions();
    static FetcherSettings providerService();
    static FetcherSettings updateService();
    static FetcherSettings subscriptionLogos();
    static FetcherSettings geodata();
    // Application update packages: streamed to a file, up to 1 GiB, three redirects (to any
    // HTTPS origin that passes the address rules), an hour for the whole transfer.
    static FetcherSettings updatePackages();
};

// A body streamed to the caller instead of kept in memory. Both functions run on the transfer's
// worker thread and may stop it with a failure code of their own.
struct StreamTarget {
    // The final success response's headers (names in lower case).
    std::function<std::optional<std::string>(
        const std::vector<std::pair<std::string, std::string>>& headers)>
        onHead;
    std::function<std::optional<std::string>(const char* data, std::size_t size)> sink;
    // No byte for this long fails with "stalled".
    std::chrono::milliseconds stallTimeout{30'000};
    // Raw and decoded body limit; 0 means the settings' limits.
    std::size_t maxBytes = 0;
};

struct SubscriptionDownload {
    QByteArray bytes;                 // binary downloads
    std::optional<QString> mimeType;  // binary downloads, when the response had a content type
    // Provider values from the response headers and the body's comment lines (text downloads).
    SubscriptionMetadata metadata;
    std::string text;  // the whole decoded body of a text download (valid UTF-8)

    QString toString() const { return QStringLiteral("SubscriptionDownload"); }
};

// The application's one HTTP client: HTTPS on port 443 only, no proxy, no automatic redirects,
// every hop re-validated, every resolved address required to be public and the connection pinned
// to the checked address, one deadline for the whole exchange, and hard body limits enforced
// while streaming. Transfers run on worker threads; the calls are awaited on the UI thread.
class SubscriptionFetcher {
public:
    // The subscription fetcher with the default settings and the process's device identity.
    SubscriptionFetcher();
    // `identity` null: the process's device identity. `policy` null: public addresses on port
    // 443 with the system's trust store (tests inject a loopback fixture here).
    explicit SubscriptionFetcher(FetcherSettings settings, DeviceIdentity* identity = nullptr,
                                 std::shared_ptr<const AddressPolicy> policy = nullptr);
    SubscriptionFetcher(const SubscriptionFetcher&) = delete;
    SubscriptionFetcher& operator=(const SubscriptionFetcher&) = delete;

    const FetcherSettings& settings() const { return _settings; }

    // Fails with DownloadFailure("invalid_https_source") unless the URL is an HTTPS source the
    // fetcher accepts.
    static void validateUri(const QString& url);
    // "https://" + host in lower case; validates first.
    static QString canonicalOrigin(const QString& url);
    static bool isPublic(const QString& address);

    QCoro::Task<SubscriptionDownload> fetch(QString url, FetchCancellation cancellation = {},
                                            bool includeHwid = true);
    // A text download holding at least one usable configuration; retried once with the
    // compatible user agent when the provider refuses ours or sends nothing usable.
    QCoro::Task<SubscriptionDownload> fetchSubscription(QString url,
                                                        FetchCancellation cancellation = {});
    QCoro::Task<SubscriptionDownload> fetchAsset(QString url, FetchCancellation cancellation = {});
    // Streams a binary download into `target`; the same rules as fetchAsset.
    QCoro::Task<void> fetchStream(QString url, StreamTarget target,
                                  FetchCancellation cancellation = {});
    // POSTs the object as UTF-8 JSON (at most 262,144 bytes, else "request_limit").
    QCoro::Task<SubscriptionDownload> postJson(QString url, nlohmann::json object);

    static constexpr std::size_t kMaxRequestBytes = 262'144;

private:
    struct Request {
        QString url;
        FetchCancellation cancellation;
        bool binary = false;
        std::optional<std::string> body;
        bool includeHwid = false;
        std::optional<QString> userAgent;
        std::optional<std::chrono::milliseconds> deadline;
        std::optional<StreamTarget> stream;
    };
    QCoro::Task<SubscriptionDownload> request(Request request);
    QString defaultUserAgent() const;

    FetcherSettings _settings;
    DeviceIdentity* _identity;
    std::shared_ptr<const AddressPolicy> _policy;
};

// Downloads a subscription; when that fails and the provider-service data lists reserve origins
// for the source ("reserveOrigins" keyed by source id), tries up to five of them with the
// subscription's path and query. The first failure is passed on when all fail.
QCoro::Task<SubscriptionDownload> fetchWithProviderReserves(SubscriptionFetcher& fetcher,
                                                            QString url,
                                                            nlohmann::json providerData,
                                                            std::optional<QString> sourceId,
                                                            FetchCancellation cancellation = {});

// Whether the payload holds at least one configuration with a non-empty "outbounds" list, as
// the import parser reads it.
bool hasUsableConfiguration(std::string_view text);

}  // namespace pyxol
