#include "app/services/header_geodata.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <qcoro/qcorofuture.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "app/base/errors.h"
#include "app/importing/subscription_fetcher.h"
#include "app/services/geo_groups.h"
#include "app/services/policy_json.h"

namespace pyxol {

namespace {

QCoro::Task<QByteArray> fetchBytes(SubscriptionFetcher* fetcher, QString url,
                                   FetchCancellation cancellation) {
    SubscriptionDownload download = co_await fetcher->fetchAsset(std::move(url), cancellation);
    co_return std::move(download.bytes);
}

// The cached file when it is small enough and younger than a week.
std::optional<QByteArray> readFresh(const QString& directory, const QString& path) {
    try {
        QDir().mkpath(directory);
        const QFileInfo info(path);
        if (!info.isFile() || info.size() > static_cast<qint64>(HeaderGeodata::maxFileBytes)) {
            return std::nullopt;
        }
        const QDateTime oldest = QDateTime::currentDateTimeUtc().addSecs(
            -std::chrono::duration_cast<std::chrono::seconds>(HeaderGeodata::freshFor).count());
        if (info.lastModified().toUTC() <= oldest)
            return std::nullopt;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        // Read no more than the limit even if the file grew since it was measured.
        QByteArray bytes = file.read(static_cast<qint64>(HeaderGeodata::maxFileBytes) + 1);
        if (bytes.isEmpty() || bytes.size() > static_cast<qsizetype>(HeaderGeodata::maxFileBytes)) {
            return std::nullopt;
        }
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Keeps the newest cache files and deletes the rest. Only names of our own shape are touched.
void prune(const QString& directory) {
    static const QRegularExpression cacheFile(QStringLiteral("^[0-9a-f]{64}\\.dat$"));
    const QFileInfoList files =
        QDir(directory).entryInfoList({QStringLiteral("*.dat")}, QDir::Files, QDir::Time);
    int kept = 0;
    for (const QFileInfo& file : files) {
        if (!cacheFile.match(file.fileName()).hasMatch())
            continue;
        if (++kept > HeaderGeodata::maxCachedFiles)
            QFile::remove(file.filePath());
    }
}

// A pending file outlives its download only when the program died between writing and renaming
// it; each can hold up to 32 MiB. One older than any download's write takes is such an orphan.
// Files of other shapes are not ours and stay.
void pruneOrphanedPending(const QString& directory) {
    static const QRegularExpression pendingFile(
        QStringLiteral("^[0-9a-f]{64}\\.[0-9a-f]{1,16}\\.pending$"));
    const QDateTime orphanedBefore =
        QDateTime::currentDateTimeUtc().addSecs(-HeaderGeodata::pendingOrphanedAfter.count());
    const QFileInfoList files =
        QDir(directory).entryInfoList({QStringLiteral("*.pending")}, QDir::Files);
    for (const QFileInfo& file : files) {
        if (pendingFile.match(file.fileName()).hasMatch() &&
            file.lastModified().toUTC() < orphanedBefore) {
            QFile::remove(file.filePath());
        }
    }
}

// Writes the bytes under a pending name of this download's own and renames it over the cache
// file in one step. Two connects may download the same file at once (the first one cancelled
// while its download finishes); each writes only its own pending file, so neither can tear the
// other's bytes, and readers only ever see a whole file. The pending file never outlives this
// function.
bool store(const QString& directory, const QString& name, const QByteArray& bytes,
           const HeaderGeodata::StoreObserver& observer) {
    QString pending;
    try {
        if (!QDir().mkpath(directory))
            return false;
        const QString path = directory + u'/' + name;
        QFile file;
        for (int attempt = 0; attempt < 4 && !file.isOpen(); ++attempt) {
            pending = path.chopped(4) + u'.' +
                      QString::number(QRandomGenerator::system()->generate64(), 16) +
                      QStringLiteral(".pending");
            file.setFileName(pending);
            if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                pending.clear();
        }
        if (!file.isOpen())
            return false;
        bool written = file.write(bytes) == bytes.size() && file.flush();
#ifndef _WIN32
        // The bytes reach the disk before the name does, so a power cut cannot leave a torn
        // file that would be taken as fresh for a week.
        written = written && ::fsync(file.handle()) == 0;
#endif
        file.close();
        if (written && observer)
            observer(pending);
        std::error_code error;
        if (written) {
            std::filesystem::rename(std::filesystem::path(pending.toStdU16String()),
                                    std::filesystem::path(path.toStdU16String()), error);
        }
        if (!written || error) {
            QFile::remove(pending);
            return false;
        }
        prune(directory);
        return true;
    } catch (const std::exception&) {
        if (!pending.isEmpty())
            QFile::remove(pending);
        return false;
    }
}

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// "LastUpdated" may be any value; it is used as text.
QString lastUpdatedText(const nlohmann::json& profile) {
    const nlohmann::json* value = policy::find(profile, "LastUpdated");
    if (!value || value->is_null())
        return {};
    if (value->is_string())
        return QString::fromStdString(value->get<std::string>());
    return QString::fromStdString(policy::encode(*value));
}

struct Kind {
    const char* word;
    std::string_view prefix;
    const char* urlKey;
    bool isSites;
};

constexpr Kind kinds[] = {{"Sites", "geosite:", "Geositeurl", true},
                          {"Ip", "geoip:", "Geoipurl", false}};
constexpr const char* groups[] = {"Block", "Direct", "Proxy"};

}  // namespace

HeaderGeodata::HeaderGeodata(QString directory, std::shared_ptr<const AddressPolicy> policy)
    : _directory(std::move(directory)),
      _fetcher(std::make_unique<SubscriptionFetcher>(FetcherSettings::geodata(), nullptr,
                                                     std::move(policy))) {
    _download = [fetcher = _fetcher.get()](QString url, FetchCancellation cancellation) {
        return fetchBytes(fetcher, std::move(url), std::move(cancellation));
    };
}

HeaderGeodata::HeaderGeodata(QString directory, Download download)
    : _directory(std::move(directory)), _download(std::move(download)) {}

HeaderGeodata::~HeaderGeodata() = default;

QString HeaderGeodata::cacheName(const QString& url, const QString& lastUpdated) {
    QByteArray input = url.toUtf8();
    input.append('\0');
    input.append(lastUpdated.toUtf8());
    return QString::fromLatin1(
               QCryptographicHash::hash(input, QCryptographicHash::Sha256).toHex()) +
           QStringLiteral(".dat");
}

QCoro::Task<QByteArray> HeaderGeodata::load(QString url, QString lastUpdated,
                                            FetchCancellation cancellation) {
    SubscriptionFetcher::validateUri(url);
    const QString name = cacheName(url, lastUpdated);
    const QString directory = _directory;
    // Futures are named locals: g++ 12 mishandles a lambda temporary inside a co_await.
    QFuture<std::optional<QByteArray>> reading =
        QtConcurrent::run([directory, path = directory + u'/' + name] {
            std::optional<QByteArray> bytes = readFresh(directory, path);
            try {
                pruneOrphanedPending(directory);
            } catch (const std::exception&) {
            }
            return bytes;
        });
    std::optional<QByteArray> cached = co_await std::move(reading);
    if (cached)
        co_return std::move(*cached);

    QByteArray bytes = co_await _download(url, cancellation);
    if (bytes.isEmpty())
        throw FormatError("geo_asset_empty");
    if (bytes.size() > static_cast<qsizetype>(maxFileBytes))
        throw DownloadFailure("response_limit");
    // A cache that cannot be written costs a download at the next connect, not this one.
    QFuture<bool> storing = QtConcurrent::run([directory, name, bytes, observer = _storeObserver] {
        return store(directory, name, bytes, observer);
    });
    co_await std::move(storing);
    co_return bytes;
}

QCoro::Task<nlohmann::json> HeaderGeodata::prepare(nlohmann::json profile,
                                                   FetchCancellation cancellation) {
    for (const Kind& kind : kinds) {
        if (cancellation.isCancelled())
            throw DownloadFailure("cancelled");
        std::set<std::string> wanted;
        for (const char* group : groups) {
            const nlohmann::json* list = policy::find(profile, std::string(group) + kind.word);
            if (!list || !list->is_array())
                continue;
            for (const nlohmann::json& entry : *list) {
                if (!entry.is_string())
                    continue;
                const auto& text = entry.get_ref<const std::string&>();
                if (text.starts_with(kind.prefix)) {
                    wanted.insert(lowerAscii(text.substr(kind.prefix.size())));
                }
            }
        }
        const auto url = policy::text(profile, kind.urlKey);
        if (wanted.empty() || !url || url->empty())
            continue;

        const QString fileUrl = QString::fromStdString(*url);
        const QString lastUpdated = lastUpdatedText(profile);
        QByteArray bytes = co_await load(fileUrl, lastUpdated, cancellation);
        GeoGroups decoded =
            co_await decodeGeoGroupsInBackground(std::move(bytes), kind.isSites, wanted);
        if (!decoded.ok()) {
            // A server may answer 200 with something else than geodata (an error page, a
            // captive portal). Kept, it would fail every connect until it ages out in a week;
            // dropped, the next connect downloads it again.
            QFuture<void> dropping =
                QtConcurrent::run([path = _directory + u'/' + cacheName(fileUrl, lastUpdated)] {
                    QFile::remove(path);
                });
            co_await std::move(dropping);
            throw FormatError(decoded.error);
        }

        for (const char* group : groups) {
            nlohmann::json* list = nullptr;
            if (auto it = profile.find(std::string(group) + kind.word);
                it != profile.end() && it->is_array()) {
                list = &*it;
            }
            if (!list)
                continue;
            nlohmann::json expanded = nlohmann::json::array();
            for (nlohmann::json& entry : *list) {
                if (entry.is_string() &&
                    entry.get_ref<const std::string&>().starts_with(kind.prefix)) {
                    const std::string name =
                        lowerAscii(entry.get_ref<const std::string&>().substr(kind.prefix.size()));
                    for (const std::string& text : decoded.groups.at(name)) {
                        expanded.push_back(text);
                    }
                } else {
                    expanded.push_back(std::move(entry));
                }
            }
            *list = std::move(expanded);
        }
    }
    co_return profile;
}

}  // namespace pyxol
