#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/base/download_failure.h"

namespace pyxol {

struct AddressPolicy;
class SubscriptionFetcher;

// Expands the "geosite:" and "geoip:" references of a provider's routing profile into literal
// domain and address lists, so that the core needs no geodata files of the provider's. The files
// the profile names ("Geositeurl", "Geoipurl") are downloaded once per URL and "LastUpdated"
// value and kept for a week in a small cache directory.
class HeaderGeodata {
public:
    // Downloads one file: the bytes, or a DownloadFailure.
    using Download = std::function<QCoro::Task<QByteArray>(QString url, FetchCancellation)>;

    // Downloads through a fetcher of its own with the geodata limits. `policy` null: public
    // addresses only (tests pass a loopback fixture's policy).
    explicit HeaderGeodata(QString directory, std::shared_ptr<const AddressPolicy> policy = {});
    // Downloads with `download` instead (tests and tools).
    HeaderGeodata(QString directory, Download download);
    ~HeaderGeodata();
    HeaderGeodata(const HeaderGeodata&) = delete;
    HeaderGeodata& operator=(const HeaderGeodata&) = delete;

    const QString& directory() const { return _directory; }

    // A copy of the profile with every "geosite:"/"geoip:" entry of its six lists replaced by
    // the texts of that group, when the profile names a file for that kind. Fails with
    // DownloadFailure ("cancelled" when `cancellation` is set between the two kinds),
    // FormatError (the geodata codes, "geo_asset_empty") or StateError (the cache directory
    // cannot be written).
    QCoro::Task<nlohmann::json> prepare(nlohmann::json profile, FetchCancellation cancellation);

    // The file's bytes from the cache when fresh, else downloaded and stored. Also deletes the
    // cache's orphaned pending files. A file whose groups cannot be decoded is deleted by
    // prepare().
    QCoro::Task<QByteArray> load(QString url, QString lastUpdated, FetchCancellation cancellation);

    // "<sha256 hex of url + NUL + lastUpdated>.dat"
    static QString cacheName(const QString& url, const QString& lastUpdated);

    // For tests: called on the worker with the pending file's path once the bytes are written,
    // before the file is renamed into place.
    using StoreObserver = std::function<void(const QString& pendingPath)>;
    void setStoreObserver(StoreObserver observer) { _storeObserver = std::move(observer); }

    static constexpr std::size_t maxFileBytes = 33'554'432;
    static constexpr int maxCachedFiles = 8;
    static constexpr std::chrono::hours freshFor{24 * 7};
    // A ".pending" file of this cache older than this was left by a download that never
    // finished (the program died before the rename); the next load deletes it.
    static constexpr std::chrono::seconds pendingOrphanedAfter{3600};

private:
    QString _directory;
    std::unique_ptr<SubscriptionFetcher> _fetcher;
    Download _download;
    StoreObserver _storeObserver;
};

}  // namespace pyxol
