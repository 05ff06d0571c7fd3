#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/base/download_failure.h"
#include "app/base/import_preview.h"
#include "app/base/subscription_metadata.h"
#include "app/data/subscription_record.h"

namespace pyxol {

class ProfileRepository;
class SubscriptionFetcher;
class SubscriptionRepository;

// A downloaded subscription, parsed and ready to commit.
struct CheckedSubscription {
    std::string url;
    SubscriptionMetadata metadata;
    ImportPreview preview;
    // The provider's title, else the address's host.
    std::string title;
};

// The subscription flows that reach outside the device: download a source with the fetcher,
// parse it on a worker, and hand the already-parsed values to the subscription repository's
// compare-and-set operations. The repository itself only stores.
//
// Runs on the UI thread. Failures pass on as the fetcher, the background parse and the
// repositories raise them; a failed flow commits nothing.
class SubscriptionImportService {
public:
    SubscriptionImportService(SubscriptionFetcher& fetcher, ProfileRepository& profiles,
                              SubscriptionRepository& subscriptions);
    SubscriptionImportService(const SubscriptionImportService&) = delete;
    SubscriptionImportService& operator=(const SubscriptionImportService&) = delete;

    // Downloads an HTTPS subscription address and parses its text.
    QCoro::Task<CheckedSubscription> check(QString url, FetchCancellation cancellation = {});

    // Imports a checked subscription (a refresh when its address is already stored), expecting
    // the profile repository at `expectedVersion`. `title` none: the checked title.
    SubscriptionRecord commitImport(std::int64_t expectedVersion,
                                    const CheckedSubscription& checked, bool partialConsent,
                                    const std::optional<std::string>& title = std::nullopt);

    // Check and import in one go, expecting the profile version read before the download.
    QCoro::Task<SubscriptionRecord> importSubscription(
        QString url, bool partialConsent, std::optional<std::string> title = std::nullopt,
        FetchCancellation cancellation = {});

    // Refreshes a stored subscription: the stored address (with the provider's reserve origins
    // from `providerData`), parsed on a worker; a payload with any rejected entry or without
    // servers fails with StateError("Invalid update"), since a refresh never commits a partial
    // payload. Commits against the source revision and URL reference read before the download,
    // so an edit of this subscription meanwhile fails with the repository's stale error. The
    // profile version is read just before the compare-and-swap: an unrelated write during the
    // download (a preference, another source) is no conflict. The frame is encoded and written
    // on the vault's workers; a change committed meanwhile is kept (the commit is rebuilt on it),
    // or, when it removed a server this refresh writes back, fails the refresh as stale.
    // A cancelled download, or `stillWanted` turning false before the commit, fails with
    // DownloadFailure("cancelled") and commits nothing.
    QCoro::Task<SubscriptionRecord> refresh(std::string id, nlohmann::json providerData = {},
                                            FetchCancellation cancellation = {},
                                            std::function<bool()> stillWanted = {});

    // Replaces the stored address of a subscription after checking that it is an HTTPS source;
    // expects the record's current source revision and URL reference.
    void changeSourceUrl(const std::string& id, const std::string& url);
    // The same against the record as the caller read it: an edit since then fails as stale.
    void changeSourceUrl(const SubscriptionRecord& expected, const std::string& url);

private:
    QCoro::Task<ImportPreview> parse(std::string text);

    SubscriptionFetcher& _fetcher;
    ProfileRepository& _profiles;
    SubscriptionRepository& _subscriptions;
};

}  // namespace pyxol
