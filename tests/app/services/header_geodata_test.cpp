/*
 * Tests how HeaderGeodata turns the geosite: and geoip: entries of a routing profile into plain
 * rules, using files it downloads and caches. prepare fetches what the profile needs and expands
 * it, while load fetches or reuses one file; the cache name comes from the URL and the LastUpdated
 * value. Two tests run against a local HTTPS fixture, the others against FakeServer, whose
 * downloads a test can hold, release or cancel. Many checks list the cache folder afterwards,
 * because old files, unreadable answers and interrupted writes must not pile up there.
 */
#include "app/services/header_geodata.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>
#include <nlohmann/json.hpp>

#include "app/base/errors.h"
#include "tests/support/test_support.h"
#include "tools/geodata/geodata_writer.h"
#include "tools/https_fixture/https_fixture_process.h"

namespace pyxol {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// There is no RU group here; a later test relies on that to provoke a missing group.
const QByteArray sitesFile = QByteArray::fromStdString(geodata::geosite({
    {"CN", {{2, "baidu.com"}, {3, "ad.qq.com", {"ads"}}}},
    {"TEST", {{3, "geosite.test"}, {2, "test.example"}}},
}));
const QByteArray addressesFile = QByteArray::fromStdString(geodata::geoip({
    {"TEST", {{"192.0.2.0", 24}, {"2001:db8::", 32}}},
}));

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QStringList filesIn(const QString& directory) {
    return QDir(directory).entryList(QDir::Files, QDir::Name);
}

QStringList pendingFiles(const QString& directory) {
    return QDir(directory).entryList({QStringLiteral("*.pending")}, QDir::Files);
}

// A download under the test's control: it answers with `body` once released, and fails with
// "cancelled" as soon as its cancellation is set, like the fetcher.
struct FakeServer {
    QByteArray body;
    bool held = false;
    int downloads = 0;
    std::vector<QString> urls;

    // The returned function keeps a pointer to this object, so the server must outlive the
    // HeaderGeodata that uses it.
    HeaderGeodata::Download download() {
        return [this](QString url, FetchCancellation cancellation) {
            return serve(this, std::move(url), std::move(cancellation));
        };
    }

    // A static coroutine with its arguments passed by value: they live in the coroutine's own
    // frame, whereas a capturing lambda would lose its captures if it were destroyed during a
    // wait.
    static QCoro::Task<QByteArray> serve(FakeServer* self, QString url,
                                         FetchCancellation cancellation) {
        // Counted before the first wait, so a test can watch the count to know that a download is
        // under way.
        ++self->downloads;
        self->urls.push_back(url);
        const QByteArray body = self->body;
        while (self->held) {
            if (cancellation.isCancelled())
                throw DownloadFailure("cancelled");
            co_await QCoro::sleepFor(5ms);
        }
        if (cancellation.isCancelled())
            throw DownloadFailure("cancelled");
        co_return body;
    }
};

// Runs the task and turns its outcome into one comparable text, such as download:cancelled or
// format:geo_asset_empty. The prefix tells which of the two exception types was thrown; other
// types pass through and fail the test.
template <typename T>
std::string failureOf(QCoro::Task<T>&& task) {
    try {
        T ignored;
        test::runWithin(std::move(task), 20s, &ignored);
    } catch (const DownloadFailure& failure) {
        return "download:" + failure.code();
    } catch (const FormatError& error) {
        return std::string("format:") + error.what();
    }
    return "succeeded";
}

// No request goes out for this address, since the tests using it get their bytes from FakeServer;
// it serves for the cache name and has to pass the https check.
const QString siteUrl = QStringLiteral("https://cdn.provider.example/geosite.dat");

TEST(HeaderGeodata, ProfileFromTheFixtureIsExpandedAndCached) {
    fixture::HttpsFixture server(test::sourceDir());
    ASSERT_TRUE(server.ready());
    writeFile(server.staticDirectory() + "/geosite.dat", sitesFile);
    writeFile(server.staticDirectory() + "/geoip.dat", addressesFile);
    QTemporaryDir vault;
    const QString cache = vault.path() + "/header-geodata";
    HeaderGeodata geodata(cache, server.policy());

    // LastUpdated is a number here and a string further down, yet both go into the cache name as
    // text. ProxySites is not a list and has to come through untouched.
    const Json profile = {
        {"Geositeurl", "https://sub.test/static/geosite.dat"},
        {"Geoipurl", "https://sub.test/static/geoip.dat"},
        {"LastUpdated", 1733000000},
        {"DirectSites", {"geosite:CN@!ads", "domain:plain.example", "geosite:test"}},
        {"BlockSites", {"geosite:cn@ads"}},
        {"ProxySites", "not a list"},
        {"DirectIp", {"geoip:test", "203.0.113.0/24"}},
        {"RouteOrder", "block-direct-proxy"},
    };
    Json expanded;
    ASSERT_TRUE(test::runWithin(geodata.prepare(profile, {}), 30s, &expanded));
    Json expected = profile;
    // Expansion happens in place: CN@!ads leaves baidu.com because ad.qq.com carries ads, the
    // plain rule stays second, and TEST follows with its two items in file order.
    expected["DirectSites"] = {"domain:baidu.com", "domain:plain.example", "full:geosite.test",
                               "domain:test.example"};
    expected["BlockSites"] = {"full:ad.qq.com"};
    expected["DirectIp"] = {"192.0.2.0/24", "2001:db8::/32", "203.0.113.0/24"};
    EXPECT_EQ(expanded, expected);

    const QString sitesName =
        HeaderGeodata::cacheName("https://sub.test/static/geosite.dat", "1733000000");
    QStringList names{sitesName,
                      HeaderGeodata::cacheName("https://sub.test/static/geoip.dat", "1733000000")};
    names.sort();
    EXPECT_EQ(filesIn(cache), names);
    EXPECT_TRUE(QFile::exists(cache + "/" + sitesName));
    EXPECT_EQ(test::readFile(cache + "/" + sitesName), sitesFile.toStdString());

    // Within a week the same URL and "LastUpdated" come from the cache; a new "LastUpdated"
    // downloads again.
    const std::size_t requests = server.requests().size();
    ASSERT_TRUE(test::runWithin(geodata.prepare(profile, {}), 30s, &expanded));
    EXPECT_EQ(server.requests().size(), requests);
    Json updated = profile;
    updated["LastUpdated"] = "1733000001";
    // Without DirectIp the geoip file is not needed, so the new LastUpdated costs one request and
    // not two. The folder then holds three files, as the older site file is not removed.
    updated.erase("DirectIp");
    ASSERT_TRUE(test::runWithin(geodata.prepare(updated, {}), 30s, &expanded));
    EXPECT_EQ(server.requests().size(), requests + 1);
    EXPECT_EQ(filesIn(cache).size(), 3);
}

TEST(HeaderGeodata, CancelledDownloadFromAStalledServerLeavesNoPendingFile) {
    fixture::HttpsFixture server(test::sourceDir());
    ASSERT_TRUE(server.ready());
    QTemporaryDir vault;
    HeaderGeodata geodata(vault.path(), server.policy());
    FetchCancellation cancellation;
    // The timer cancels its own copy, and that reaches the call below, so copies of a cancellation
    // share one state.
    QTimer::singleShot(300ms, [cancellation]() mutable { cancellation.cancel(); });
    const Json profile = {{"Geositeurl", "https://stall.test/geosite.dat"},
                          {"DirectSites", {"geosite:cn"}}};
    EXPECT_EQ(failureOf(geodata.prepare(profile, cancellation)), "download:cancelled");
    EXPECT_TRUE(filesIn(vault.path()).isEmpty());
}

TEST(HeaderGeodata, StaleOrOversizedCacheFilesAreDownloadedAgain) {
    QTemporaryDir vault;
    FakeServer fake{sitesFile};
    HeaderGeodata geodata(vault.path(), fake.download());
    const QString path = vault.path() + "/" + HeaderGeodata::cacheName(siteUrl, "7");

    writeFile(path, "old bytes");
    QFile stale(path);
    ASSERT_TRUE(stale.open(QIODevice::ReadWrite));
    ASSERT_TRUE(stale.setFileTime(QDateTime::currentDateTimeUtc().addDays(-6),
                                  QFileDevice::FileModificationTime));
    stale.close();
    QByteArray bytes;
    // Six days is within the week, so the file is used. load returns the bytes as they are, even
    // though these are not geodata.
    ASSERT_TRUE(test::runWithin(geodata.load(siteUrl, "7", {}), 10s, &bytes));
    EXPECT_EQ(bytes, "old bytes");
    EXPECT_EQ(fake.downloads, 0);

    ASSERT_TRUE(stale.open(QIODevice::ReadWrite));
    ASSERT_TRUE(stale.setFileTime(QDateTime::currentDateTimeUtc().addDays(-8),
                                  QFileDevice::FileModificationTime));
    stale.close();
    ASSERT_TRUE(test::runWithin(geodata.load(siteUrl, "7", {}), 10s, &bytes));
    EXPECT_EQ(bytes, sitesFile);
    EXPECT_EQ(fake.downloads, 1);

    // Larger than any download may be: not read, downloaded again.
    ASSERT_TRUE(QFile::resize(path, HeaderGeodata::maxFileBytes + 1));
    // The resized file was downloaded a moment ago, so its size alone can be what rules it out.
    ASSERT_TRUE(test::runWithin(geodata.load(siteUrl, "7", {}), 10s, &bytes));
    EXPECT_EQ(bytes, sitesFile);
    EXPECT_EQ(fake.downloads, 2);
    EXPECT_EQ(test::readFile(path), sitesFile.toStdString());
}

TEST(HeaderGeodata, CacheKeepsTheEightNewestFilesOfItsOwn) {
    QTemporaryDir vault;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList old;
    for (int i = 0; i < 9; ++i) {
        const QString name = HeaderGeodata::cacheName(siteUrl, QString::number(i));
        old.push_back(name);
        writeFile(vault.path() + "/" + name, "x");
        QFile file(vault.path() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Ages run from one hour to nine, well within the week, so what disappears goes because of
        // the count.
        ASSERT_TRUE(
            file.setFileTime(now.addSecs(-3600 * (i + 1)), QFileDevice::FileModificationTime));
    }
    const QString foreign = "notes.dat";
    // Differs from one of the cache's own names in letter case alone, and still has to be left in
    // place.
    const QString upper = HeaderGeodata::cacheName(siteUrl, "u").toUpper().replace(".DAT", ".dat");
    writeFile(vault.path() + "/" + foreign, "keep");
    writeFile(vault.path() + "/" + upper, "keep");

    FakeServer fake{sitesFile};
    HeaderGeodata geodata(vault.path(), fake.download());
    QByteArray bytes;
    ASSERT_TRUE(test::runWithin(geodata.load(siteUrl, "new", {}), 10s, &bytes));
    // The new file takes one of the eight places, which leaves seven; the two oldest, eight and
    // nine hours, go. The two foreign files are neither counted nor deleted.
    QStringList expected = old.mid(0, 7);
    expected << HeaderGeodata::cacheName(siteUrl, "new") << foreign << upper;
    expected.sort();
    EXPECT_EQ(filesIn(vault.path()), expected);
}

TEST(HeaderGeodata, FailuresBeforeAndAfterTheDownload) {
    QTemporaryDir vault;
    FakeServer fake{sitesFile};
    HeaderGeodata geodata(vault.path(), fake.download());
    const Json sites = {{"Geositeurl", siteUrl.toStdString()}, {"DirectSites", {"geosite:cn"}}};

    FetchCancellation cancelled;
    cancelled.cancel();
    EXPECT_EQ(failureOf(geodata.prepare(sites, cancelled)), "download:cancelled");
    Json insecure = sites;
    insecure["Geositeurl"] = "http://cdn.provider.example/geosite.dat";
    EXPECT_EQ(failureOf(geodata.prepare(insecure, {})), "download:invalid_https_source");
    EXPECT_EQ(fake.downloads, 0);

    Json missing = sites;
    missing["DirectSites"] = {"geosite:ru"};
    EXPECT_EQ(failureOf(geodata.prepare(missing, {})), "format:geodata_group_missing");
    // Entries of a kind without a file stay as they are (the core's own files serve them).
    Json noUrl = sites;
    noUrl.erase("Geositeurl");
    noUrl["DirectIp"] = {"geoip:private"};
    Json same;
    ASSERT_TRUE(test::runWithin(geodata.prepare(noUrl, {}), 10s, &same));
    EXPECT_EQ(same, noUrl);

    fake.body.clear();
    Json other = sites;
    // A different LastUpdated gives a different cache name, so an earlier answer cannot stand in
    // for the bad body.
    other["LastUpdated"] = "2";
    EXPECT_EQ(failureOf(geodata.prepare(other, {})), "format:geo_asset_empty");
    fake.body =
        "\x0a\x05"
        "ab";
    other["LastUpdated"] = "3";
    EXPECT_EQ(failureOf(geodata.prepare(other, {})), "format:invalid_geodata_length");
    EXPECT_TRUE(pendingFiles(vault.path()).isEmpty());
}

// A server that answers 200 with something else than geodata (an error page) must not keep every
// connect failing until the cached answer ages out: the file is dropped when it cannot be read.
TEST(HeaderGeodata, AnswerThatIsNotGeodataIsNotKept) {
    QTemporaryDir vault;
    // The first character, <, is 0x3c or 60, which is 7 times 8 plus 4 and so announces wire type
    // 4. That explains the error code expected below.
    FakeServer fake{"<html><body>Service unavailable</body></html>"};
    HeaderGeodata geodata(vault.path(), fake.download());
    const Json profile = {{"Geositeurl", siteUrl.toStdString()}, {"DirectSites", {"geosite:cn"}}};

    EXPECT_EQ(failureOf(geodata.prepare(profile, {})), "format:unsupported_geodata_wire");
    EXPECT_TRUE(filesIn(vault.path()).isEmpty());

    // The same profile maps to the same cache name, so this can succeed just because the bad
    // answer was dropped.
    fake.body = sitesFile;
    Json expanded;
    ASSERT_TRUE(test::runWithin(geodata.prepare(profile, {}), 10s, &expanded));
    EXPECT_EQ(expanded["DirectSites"], Json({"domain:baidu.com", "full:ad.qq.com"}));
    EXPECT_EQ(fake.downloads, 2);
    EXPECT_EQ(filesIn(vault.path()), QStringList{HeaderGeodata::cacheName(siteUrl, "")});
}

// A pending file left by a run that died between writing and renaming is deleted by the next
// load once it is older than any download's write; a fresh one may be another download's.
TEST(HeaderGeodata, OrphanedPendingFilesArePruned) {
    QTemporaryDir vault;
    const QString hex64 = HeaderGeodata::cacheName(siteUrl, "old").chopped(4);
    const QString orphan = hex64 + ".3fa9c2.pending";
    const QString writing = hex64 + ".77b1.pending";
    const QString foreign = "notes.pending";
    for (const QString& name : {orphan, writing, foreign})
        writeFile(vault.path() + "/" + name, QByteArray(1024, 'x'));
    // These two become two hours old. The foreign file gets the same age to show that its name
    // keeps it from being deleted, while the third file stays because it is fresh.
    for (const QString& name : {orphan, foreign}) {
        QFile file(vault.path() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-2 * 3600),
                                     QFileDevice::FileModificationTime));
    }

    FakeServer fake{sitesFile};
    HeaderGeodata geodata(vault.path(), fake.download());
    QByteArray bytes;
    ASSERT_TRUE(test::runWithin(geodata.load(siteUrl, "", {}), 10s, &bytes));
    QStringList expected{writing, foreign, HeaderGeodata::cacheName(siteUrl, "")};
    expected.sort();
    EXPECT_EQ(filesIn(vault.path()), expected);
}

// Two connects one after the other, the first cancelled while its download is still running:
// each download writes only its own pending file and the cache file is always whole.
TEST(HeaderGeodata, OverlappingDownloadsOfOneFileNeverShareAPendingFile) {
    QTemporaryDir vault;
    const QString path = vault.path() + "/" + HeaderGeodata::cacheName(siteUrl, "");

    // Eight MiB of a single letter, so a file mixed from both writers would not equal either body.
    // Both servers start held.
    FakeServer first{QByteArray(8 << 20, 'A'), true};
    FakeServer second{QByteArray(8 << 20, 'B'), true};
    HeaderGeodata one(vault.path(), first.download());
    HeaderGeodata two(vault.path(), second.download());
    FetchCancellation cancellation;
    std::string firstOutcome;
    // Kept as a named object because the coroutine goes on using the captures after it is
    // suspended.
    auto firstLoad = [&]() -> QCoro::Task<void> {
        try {
            co_await one.load(siteUrl, "", cancellation);
            firstOutcome = "loaded";
        } catch (const DownloadFailure& failure) {
            firstOutcome = failure.code();
        }
    };
    auto running = firstLoad();
    ASSERT_TRUE(test::waitUntil([&] { return first.downloads == 1; }));
    cancellation.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return !firstOutcome.empty(); }));
    EXPECT_EQ(firstOutcome, "cancelled");
    EXPECT_TRUE(filesIn(vault.path()).isEmpty());

    second.held = false;
    QByteArray bytes;
    ASSERT_TRUE(test::runWithin(two.load(siteUrl, "", {}), 20s, &bytes));
    EXPECT_EQ(test::readFile(path), second.body.toStdString());

    // Both finish at the same moment and write at once. Each writer stops before its rename
    // until both have written: their pending files must be two different files.
    QFile::remove(path);
    std::mutex mutex;
    std::condition_variable arrived;
    QStringList pending;
    bool bothPresent = false;
    // Blocks its thread until the other store arrives, so the two stores must run on different
    // threads. The wait releases the mutex, and its ten-second limit turns a missing partner into
    // a failed check instead of a hang.
    auto observer = [&](const QString& pendingPath) {
        std::unique_lock lock(mutex);
        pending.push_back(pendingPath);
        // The last to arrive sees both files while the other writer waits here.
        if (pending.size() == 2) {
            bothPresent = QFile::exists(pending[0]) && QFile::exists(pending[1]);
        }
        arrived.notify_all();
        arrived.wait_for(lock, 10s, [&] { return pending.size() == 2; });
    };
    one.setStoreObserver(observer);
    two.setStoreObserver(observer);
    first.held = second.held = true;
    std::vector<QCoro::Task<QByteArray>> loads;
    loads.push_back(one.load(siteUrl, "", {}));
    loads.push_back(two.load(siteUrl, "", {}));
    // Both servers counted one download earlier in this test, so a count of two means that the new
    // ones have started.
    ASSERT_TRUE(test::waitUntil([&] { return first.downloads == 2 && second.downloads == 2; }));
    first.held = second.held = false;
    for (auto& load : loads)
        ASSERT_TRUE(test::runWithin(std::move(load), 20s, &bytes));
    ASSERT_EQ(pending.size(), 2);
    EXPECT_NE(pending[0].toStdString(), pending[1].toStdString());
    EXPECT_TRUE(bothPresent);
    const std::string stored = test::readFile(path);
    // Whichever rename comes last wins, and either result is fine as long as it is whole.
    EXPECT_TRUE(stored == first.body.toStdString() || stored == second.body.toStdString());
    EXPECT_EQ(filesIn(vault.path()), QStringList{HeaderGeodata::cacheName(siteUrl, "")});
}

}  // namespace
}  // namespace pyxol
