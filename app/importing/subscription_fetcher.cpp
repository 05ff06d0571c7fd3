#include "app/importing/subscription_fetcher.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <set>

#include <qcoro/qcorofuture.h>

#include "app/base/app_identity.h"
#include "app/base/comment_line.h"
#include "app/base/https_url.h"
#include "app/importing/device_identity.h"
#include "app/importing/http_exchange.h"
#include "app/importing/import_parser.h"
#include "app/importing/parse_task.h"

namespace pyxol {

using Clock = std::chrono::steady_clock;

namespace {

// Transfers block their thread for up to the deadline; they get a pool of their own so that
// they never starve parsing and other short background work of the global pool.
QThreadPool& transferPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(16);
        return p;
    }();
    return *pool;
}

const std::shared_ptr<const AddressPolicy>& defaultPolicy() {
    static const std::shared_ptr<const AddressPolicy> policy =
        std::make_shared<const AddressPolicy>();
    return policy;
}

QString versionText() {
    const QString& version = appVersion();
    return version.isEmpty() ? QStringLiteral(PYXOL_VERSION) : version;
}

bool isHwid(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

[[noreturn]] void throwOutcome(const ExchangeOutcome& outcome) {
    if (*outcome.failure == "http_failure") {
        std::optional<std::chrono::seconds> retryAfter;
        if (outcome.retryAfterSeconds)
            retryAfter = std::chrono::seconds(*outcome.retryAfterSeconds);
        throw HttpDownloadFailure(outcome.status, outcome.requestId, retryAfter);
    }
    throw DownloadFailure(*outcome.failure);
}

// Removes the cancellation hook however the request ends.
struct HookGuard {
    FetchCancellation cancellation;
    ~HookGuard() { cancellation.clearHook(); }
};

// The outcome of a request as a value. Failures are inspected outside any try block of the
// awaiting coroutine: g++ 12 mishandles locals of a try block in a coroutine when an exception
// leaves a co_await inside it.
struct Attempt {
    std::optional<SubscriptionDownload> download;
    std::exception_ptr failure;
};

QCoro::Task<Attempt> attempt(QCoro::Task<SubscriptionDownload> task) {
    Attempt out;
    try {
        out.download.emplace(co_await std::move(task));
    } catch (...) {
        out.failure = std::current_exception();
    }
    co_return out;
}

// The status of an HTTP failure, 0 for anything else.
int httpStatusOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpDownloadFailure& http) {
        return http.status();
    } catch (...) {
        return 0;
    }
}

bool isDownloadFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DownloadFailure&) {
        return true;
    } catch (...) {
        return false;
    }
}

const ImportCandidate* firstUsable(const ImportPreview& preview) {
    for (const auto& candidate : preview.candidates()) {
        auto document = nlohmann::json::parse(candidate.document(), nullptr, false);
        if (!document.is_object())
            continue;
        auto outbounds = document.find("outbounds");
        if (outbounds != document.end() && outbounds->is_array() && !outbounds->empty())
            return &candidate;
    }
    return nullptr;
}

QCoro::Task<std::optional<ImportPreview>> previewOf(ParseTask& parse) {
    std::optional<ImportPreview> preview;
    try {
        auto result = parse.result();
        preview.emplace(co_await std::move(result));
    } catch (const ParseTaskException&) {
        // Out of time (or failed): a payload that cannot be parsed in time is not usable.
    }
    co_return preview;
}

// g++ 12 destroys temporaries of a co_await full-expression twice (a closure, a QString
// argument): every awaited task here is built in a named local first.
//
// The check runs under the same deadline as an import's own parse, and stops its worker when
// the deadline passes: a hostile payload must not hold a background thread for minutes.
QCoro::Task<bool> usableOnWorker(std::string text) {
    ParseTask parse(
        std::move(text), InputKind::text,
        [](const std::string& payload, const std::function<bool()>& cancelled) {
            // Only the first usable candidate travels back to the UI thread.
            const ImportPreview all =
                ImportParser::parse(payload, ImportMode::automatic, cancelled);
            std::vector<ImportCandidate> usable;
            if (const ImportCandidate* first = firstUsable(all))
                usable.push_back(*first);
            return ImportPreview(std::move(usable), {});
        },
        ParseTask::defaultDeadline);
    auto outcome = previewOf(parse);
    const std::optional<ImportPreview> preview = co_await std::move(outcome);
    co_return preview && !preview->candidates().empty();
}

// The lines of a body whose first character other than white space is "#": the only lines
// that can carry metadata.
std::string commentLines(const std::string& body) {
    std::string out;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string::npos)
            end = body.size();
        if (startsCommentLine(std::string_view(body).substr(start, end - start))) {
            out.append(body, start, end - start);
            out.push_back('\n');
        }
        start = end + 1;
    }
    return out;
}

bool retriableWithCompatibleAgent(int status) {
    return status == 400 || status == 403 || status == 406 || status == 415 || status == 422;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings

FetcherSettings FetcherSettings::subscriptions() {
    return {};
}

FetcherSettings FetcherSettings::providerService() {
    FetcherSettings s;
    s.maxResponseBytes = 262'144;
    s.maxDecodedBytes = 262'144;
    s.maxRedirects = 0;
    return s;
}

FetcherSettings FetcherSettings::updateService() {
    FetcherSettings s;
    s.maxResponseBytes = 65'536;
    s.maxDecodedBytes = 65'536;
    s.maxRedirects = 0;
    return s;
}

FetcherSettings FetcherSettings::updatePackages() {
    FetcherSettings s;
    s.maxResponseBytes = 1'073'741'824;
    s.maxDecodedBytes = 1'073'741'824;
    s.maxRedirects = 3;
    s.deadline = std::chrono::hours(1);
    s.allowCrossOriginAssetRedirects = true;
    return s;
}

FetcherSettings FetcherSettings::subscriptionLogos() {
    FetcherSettings s;
    s.maxResponseBytes = 24'576;
    s.maxDecodedBytes = 24'576;
    s.deadline = std::chrono::seconds(10);
    return s;
}

FetcherSettings FetcherSettings::geodata() {
    FetcherSettings s;
    s.maxResponseBytes = 33'554'432;
    s.maxDecodedBytes = 33'554'432;
    s.deadline = std::chrono::seconds(120);
    s.allowCrossOriginAssetRedirects = true;
    return s;
}

// ---------------------------------------------------------------------------------------------
// Fetcher

SubscriptionFetcher::SubscriptionFetcher()
    : SubscriptionFetcher(FetcherSettings::subscriptions()) {}

SubscriptionFetcher::SubscriptionFetcher(FetcherSettings settings, DeviceIdentity* identity,
                                         std::shared_ptr<const AddressPolicy> policy)
    : _settings(std::move(settings)),
      _identity(identity ? identity : &DeviceIdentity::shared()),
      _policy(policy ? std::move(policy) : defaultPolicy()) {}

void SubscriptionFetcher::validateUri(const QString& url) {
    requireHttpsSource(url.toStdString());
}

QString SubscriptionFetcher::canonicalOrigin(const QString& url) {
    return QString::fromStdString(canonicalHttpsOrigin(url.toStdString()));
}

bool SubscriptionFetcher::isPublic(const QString& address) {
    return isPublicAddress(address.toStdString());
}

QString SubscriptionFetcher::defaultUserAgent() const {
    if (!_settings.userAgent.isEmpty())
        return _settings.userAgent;
    return QStringLiteral("pyxol/") + versionText() + QStringLiteral(" ") + platformWord();
}

QCoro::Task<SubscriptionDownload> SubscriptionFetcher::fetch(QString url,
                                                             FetchCancellation cancellation,
                                                             bool includeHwid) {
    Request r;
    r.url = std::move(url);
    r.cancellation = std::move(cancellation);
    r.includeHwid = includeHwid;
    co_return co_await request(std::move(r));
}

QCoro::Task<SubscriptionDownload> SubscriptionFetcher::fetchAsset(QString url,
                                                                  FetchCancellation cancellation) {
    Request r;
    r.url = std::move(url);
    r.cancellation = std::move(cancellation);
    r.binary = true;
    co_return co_await request(std::move(r));
}

QCoro::Task<void> SubscriptionFetcher::fetchStream(QString url, StreamTarget target,
                                                   FetchCancellation cancellation) {
    Request r;
    r.url = std::move(url);
    r.cancellation = std::move(cancellation);
    r.binary = true;
    r.stream = std::move(target);
    auto task = request(std::move(r));
    co_await std::move(task);
}

QCoro::Task<SubscriptionDownload> SubscriptionFetcher::postJson(QString url,
                                                                nlohmann::json object) {
    std::string body;
    try {
        body = object.dump();
    } catch (const nlohmann::json::exception&) {
        // A text that is not UTF-8 cannot be sent as JSON; callers only ever see download
        // failures.
        throw DownloadFailure("malformed_response");
    }
    if (body.size() > kMaxRequestBytes)
        throw DownloadFailure("request_limit");
    Request r;
    r.url = std::move(url);
    r.body = std::move(body);
    co_return co_await request(std::move(r));
}

QCoro::Task<SubscriptionDownload> SubscriptionFetcher::request(Request r) {
    const auto started = Clock::now();
    const std::string url = r.url.toStdString();
    if (!parseHttpsUrl(url))
        throw DownloadFailure("invalid_https_source");
    const auto deadline = started + r.deadline.value_or(_settings.deadline);
    auto check = [&] {
        if (r.cancellation.isCancelled())
            throw DownloadFailure("cancelled");
        if (Clock::now() >= deadline)
            throw DownloadFailure("deadline");
    };
    check();

    auto control = std::make_shared<ExchangeControl>();
    auto identityAbort = std::make_shared<HwidWaitAbort>();
    HookGuard guard{r.cancellation};
    r.cancellation.setHook([control, identityAbort] {
        control->cancel();
        identityAbort->abort();
    });

    std::optional<std::string> hwid;
    if (!r.binary && !r.body && r.includeHwid && _identity) {
        const auto wait = std::max(remaining(deadline), std::chrono::milliseconds(1));
        auto identityTask = _identity->hwid(wait, identityAbort);
        hwid = co_await std::move(identityTask);
        if (hwid && !isHwid(*hwid))
            hwid.reset();
        check();
    }

    ExchangeRequest exchange;
    exchange.url = url;
    exchange.binary = r.binary;
    exchange.postBody = r.body;
    exchange.userAgent = r.userAgent.value_or(defaultUserAgent()).toStdString();
    exchange.hwid = hwid;
    exchange.deadline = deadline;
    exchange.maxResponseBytes = _settings.maxResponseBytes;
    exchange.maxDecodedBytes = _settings.maxDecodedBytes;
    exchange.maxRedirects = _settings.maxRedirects;
    exchange.allowCrossOriginAssetRedirects = _settings.allowCrossOriginAssetRedirects;
    exchange.policy = _policy;
    if (r.stream) {
        exchange.onHead = r.stream->onHead;
        exchange.sink = r.stream->sink;
        exchange.stallTimeout = r.stream->stallTimeout;
        if (r.stream->maxBytes > 0) {
            exchange.maxResponseBytes = r.stream->maxBytes;
            exchange.maxDecodedBytes = r.stream->maxBytes;
        }
    }

    const bool binary = r.binary;
    // The worker shapes the whole result, so the UI thread only receives finished values; the
    // result travels in a shared slot rather than the future, which would copy the body.
    struct Finished {
        ExchangeOutcome outcome;
        SubscriptionDownload download;
    };
    auto slot = std::make_shared<Finished>();
    auto future = QtConcurrent::run(&transferPool(), [exchange, control, binary, slot]() {
        Finished& finished = *slot;
        try {
            finished.outcome = runExchange(exchange, control);
        } catch (...) {
            finished.outcome.failure = "network_failure";
        }
        auto& outcome = finished.outcome;
        if (outcome.failure)
            return;
        auto& download = finished.download;
        if (binary) {
            download.bytes = QByteArray(outcome.body.data(), qsizetype(outcome.body.size()));
            if (outcome.mimeType)
                download.mimeType = QString::fromStdString(*outcome.mimeType);
        } else {
            // The metadata reads only its own headers (ignoring any sent twice) and the body's
            // comment lines; handing it just those lines spares a copy of the whole body.
            download.metadata =
                SubscriptionMetadata::extract(commentLines(outcome.body), outcome.headers).metadata;
            download.text = std::move(outcome.body);
        }
        outcome.body = std::string();
    });
    co_await future;
    Finished& finished = *slot;
    if (finished.outcome.failure) {
        // A cancel that raced the end of the transfer still reads as cancelled.
        if (r.cancellation.isCancelled() && *finished.outcome.failure != "http_failure") {
            throw DownloadFailure("cancelled");
        }
        throwOutcome(finished.outcome);
    }
    co_return std::move(finished.download);
}

QCoro::Task<SubscriptionDownload> SubscriptionFetcher::fetchSubscription(
    QString url, FetchCancellation cancellation) {
    const auto started = Clock::now();

    Request r;
    r.url = url;
    r.cancellation = cancellation;
    r.includeHwid = true;
    auto firstTask = attempt(request(std::move(r)));
    Attempt first = co_await std::move(firstTask);
    if (first.failure && !retriableWithCompatibleAgent(httpStatusOf(first.failure))) {
        std::rethrow_exception(first.failure);
    }
    if (first.download) {
        auto check = usableOnWorker(first.download->text);
        const bool usable = co_await std::move(check);
        if (usable)
            co_return std::move(*first.download);
    }

    // Some providers only answer clients they know; ask once more as a compatible client.
    if (cancellation.isCancelled())
        throw DownloadFailure("cancelled");
    const auto left = _settings.deadline -
                      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (left.count() <= 0)
        throw DownloadFailure("deadline");
    Request again;
    again.url = url;
    again.cancellation = cancellation;
    again.includeHwid = true;
    again.userAgent = QStringLiteral("Happ/Pyxol ") + versionText();
    again.deadline = left;
    auto secondTask = attempt(request(std::move(again)));
    Attempt second = co_await std::move(secondTask);
    if (second.failure) {
        // The provider refused the compatible client too; other failures (cancel, deadline,
        // network) keep their own code.
        if (httpStatusOf(second.failure) != 0)
            throw DownloadFailure("unsupported_subscription");
        std::rethrow_exception(second.failure);
    }
    auto check = usableOnWorker(second.download->text);
    const bool usable = co_await std::move(check);
    if (usable)
        co_return std::move(*second.download);
    throw DownloadFailure("unsupported_subscription");
}

QCoro::Task<SubscriptionDownload> fetchWithProviderReserves(SubscriptionFetcher& fetcher,
                                                            QString url,
                                                            nlohmann::json providerData,
                                                            std::optional<QString> sourceId,
                                                            FetchCancellation cancellation) {
    auto firstTask = attempt(fetcher.fetchSubscription(url, cancellation));
    Attempt first = co_await std::move(firstTask);
    if (first.download)
        co_return std::move(*first.download);
    if (!isDownloadFailure(first.failure))
        std::rethrow_exception(first.failure);

    const auto subscription = parseHttpsUrl(url.toStdString());
    const nlohmann::json* reserves = nullptr;
    if (subscription && sourceId && providerData.is_object()) {
        auto all = providerData.find("reserveOrigins");
        if (all != providerData.end() && all->is_object()) {
            auto entry = all->find(sourceId->toStdString());
            if (entry != all->end() && entry->is_array())
                reserves = &*entry;
        }
    }
    if (!reserves || cancellation.isCancelled())
        std::rethrow_exception(first.failure);

    const std::size_t tries = std::min<std::size_t>(reserves->size(), 5);
    for (std::size_t i = 0; i < tries; ++i) {
        const auto& entry = (*reserves)[i];
        if (!entry.is_string())
            continue;
        const std::string text = entry.get<std::string>();
        auto origin = parseHttpsUrl(text);
        // Only a bare origin is accepted: the provider may move the host, never the path.
        if (!origin || origin->origin() != text)
            continue;
        std::string candidate = origin->origin() + subscription->path;
        if (subscription->hasQuery)
            candidate += "?" + subscription->query;
        const QString candidateUrl = QString::fromStdString(candidate);
        if (cancellation.isCancelled())
            break;
        auto reserveTask = attempt(fetcher.fetchSubscription(candidateUrl, cancellation));
        Attempt reserve = co_await std::move(reserveTask);
        if (reserve.download)
            co_return std::move(*reserve.download);
        // A download failure moves on to the next reserve; anything else is not ours to hide.
        if (!isDownloadFailure(reserve.failure))
            std::rethrow_exception(reserve.failure);
    }
    std::rethrow_exception(first.failure);
}

bool hasUsableConfiguration(std::string_view text) {
    return firstUsable(ImportParser::parse(text)) != nullptr;
}

}  // namespace pyxol
