/*
 * Downloads subscription text, has it parsed, and passes the result to the subscription repository
 * together with the versions it was based on. An import runs check and then commitImport; a
 * refresh starts from the stored record and commits against that record's revision. Both write
 * only after the download and the parse have succeeded. Errors travel as exceptions through the
 * coroutines to whoever awaits them.
 */
#include "app/services/subscription_import_service.h"

#include <QThreadPool>

#include "app/base/errors.h"
#include "app/base/https_url.h"
#include "app/data/profile_repository.h"
#include "app/data/subscription_repository.h"
#include "app/importing/parse_task.h"
#include "app/importing/subscription_fetcher.h"

namespace pyxol {

SubscriptionImportService::SubscriptionImportService(SubscriptionFetcher& fetcher,
                                                     ProfileRepository& profiles,
                                                     SubscriptionRepository& subscriptions)
    : _fetcher(fetcher), _profiles(profiles), _subscriptions(subscriptions) {}

QCoro::Task<ImportPreview> SubscriptionImportService::parse(std::string text) {
    // On a worker with the background parse's deadline: a hostile payload never blocks the UI.
    ParseTask task(std::move(text), InputKind::text);
    ImportPreview preview = co_await task.result();
    co_return preview;
}

QCoro::Task<CheckedSubscription> SubscriptionImportService::check(QString url,
                                                                  FetchCancellation cancellation) {
    const std::string address = url.trimmed().toStdString();
    // The address is parsed before the fetch, so one that is not HTTPS fails without a request.
    // The parsed host also serves as the title when the provider sends none.
    const auto parsed = parseHttpsUrl(address);
    if (!parsed)
        throw DownloadFailure("invalid_https_source");
    SubscriptionDownload download =
        co_await _fetcher.fetchSubscription(QString::fromStdString(address), cancellation);
    CheckedSubscription checked;
    checked.url = address;
    checked.metadata = download.metadata;
    checked.title = download.metadata.title().value_or(parsed->resolveHost);
    checked.preview = co_await parse(std::move(download.text));
    co_return checked;
}

SubscriptionRecord SubscriptionImportService::commitImport(
    std::int64_t expectedVersion, const CheckedSubscription& checked, bool partialConsent,
    const std::optional<std::string>& title) {
    return _subscriptions.importSource(expectedVersion, checked.metadata, partialConsent,
                                       checked.preview, checked.url, title.value_or(checked.title));
}

QCoro::Task<SubscriptionRecord> SubscriptionImportService::importSubscription(
    QString url, bool partialConsent, std::optional<std::string> title,
    FetchCancellation cancellation) {
    // Must be read before the first suspension. Read after the download, it would hide a profile
    // write that happened meanwhile; refresh reads its version late because it relies on the
    // source revision instead.
    const std::int64_t version = _profiles.snapshot().version;
    const CheckedSubscription checked = co_await check(std::move(url), std::move(cancellation));
    co_return commitImport(version, checked, partialConsent, title);
}

QCoro::Task<SubscriptionRecord> SubscriptionImportService::refresh(
    std::string id, nlohmann::json providerData, FetchCancellation cancellation,
    std::function<bool()> stillWanted) {
    // Captures by reference, which holds because the lambda lives in this coroutine's frame and is
    // called only from here. An empty stillWanted counts as still wanted.
    const auto wanted = [&] {
        if (cancellation.isCancelled() || (stillWanted && !stillWanted()))
            throw DownloadFailure("cancelled");
    };
    SubscriptionRecord record;
    {
        const auto list = _subscriptions.list();
        const SubscriptionRecord* found = list->find(id);
        if (!found)
            throw StateError("Unknown subscription");
        // Copied out so that the list can be released at the end of this block, before the first
        // suspension. The copy also fixes the revision and secret reference that the commit is
        // compared with.
        record = *found;
    }
    const QString url = QString::fromStdString(_subscriptions.readSource(id));
    std::optional<QString> sourceId;
    if (record.trustedSourceId)
        sourceId = QString::fromStdString(*record.trustedSourceId);
    SubscriptionDownload download = co_await fetchWithProviderReserves(
        _fetcher, url, std::move(providerData), std::move(sourceId), cancellation);
    // Asked after each suspension: here to save parsing a text nobody wants, and again below
    // because the answer may have changed while the worker parsed.
    wanted();
    ImportPreview preview = co_await parse(std::move(download.text));
    wanted();
    // For example, ten good servers and one rejected entry refuse the whole update, and the stored
    // servers stay as they are.
    if (preview.candidates().empty() || !preview.issues().empty())
        throw StateError("Invalid update");
    // The commit is encoded and written on the vault's workers; a change that commits meanwhile
    // makes it rebuild on the new state (or fail when it removed what this one writes back).
    const std::int64_t version = _profiles.snapshot().version;
    // The predicate holds its own copies of the token and the callback, so it does not depend on
    // this frame as wanted does.
    auto commit = _subscriptions.commitRefreshAsync(
        version, record.sourceRevision, id, download.metadata, preview, record.secretRef,
        [cancellation, stillWanted] {
            return !cancellation.isCancelled() && (!stillWanted || stillWanted());
        });
    // The preview must stay untouched until the commit has finished; only then is it moved away to
    // be freed.
    std::optional<SubscriptionRecord> committed = co_await std::move(commit);
    // Every server document of the payload is freed on a worker, not in the window's turn.
    QThreadPool::globalInstance()->start(
        [held = std::make_shared<ImportPreview>(std::move(preview))]() mutable { held.reset(); });
    // An empty result means that nothing was committed, and callers see the same error as for a
    // cancelled download.
    if (!committed)
        throw DownloadFailure("cancelled");
    co_return std::move(*committed);
}

// Looks the record up at the moment of the call, so only an edit after this point can make it
// stale. A caller that showed the record to the user earlier should pass that record to the other
// overload.
void SubscriptionImportService::changeSourceUrl(const std::string& id, const std::string& url) {
    for (const auto& record : _subscriptions.records()) {
        if (record.id == id) {
            changeSourceUrl(record, url);
            return;
        }
    }
    throw StateError("Unknown subscription");
}

void SubscriptionImportService::changeSourceUrl(const SubscriptionRecord& expected,
                                                const std::string& url) {
    _subscriptions.changeSourceURL(expected.id, url, expected.sourceRevision, expected.secretRef);
}

}  // namespace pyxol
