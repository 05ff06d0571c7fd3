#include "app/platform/internet_reachability.h"

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "app/platform/loopback_http_get.h"

namespace pyxol {

namespace {

QThreadPool& checkPool() {
    // Blocking checks get threads of their own so they never hold up the shared pool's work.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(8);
        return p;
    }();
    return *pool;
}

// Built outside any coroutine: g++ 12 mishandles aggregates with strings there.
QFuture<bool> startCheck(const QString& url, std::optional<int> proxyPort) {
    HttpGetRequest request;
    request.url = url.toStdString();
    if (proxyPort)
        request.proxy = "http://127.0.0.1:" + std::to_string(*proxyPort);
    request.connectTimeout = std::chrono::milliseconds(3000);
    request.totalTimeout = std::chrono::milliseconds(6000);
    request.maxBody = 0;
    return QtConcurrent::run(&checkPool(), [request] {
        const auto result = httpGet(request);
        return result && result->status >= 200 && result->status < 400;
    });
}

}  // namespace

QCoro::Task<std::vector<bool>> InternetReachability::check(std::vector<QString> urls,
                                                           std::optional<int> proxyPort) {
    std::vector<QFuture<bool>> running;
    for (const auto& url : urls)
        running.push_back(startCheck(url, proxyPort));
    std::vector<bool> results;
    for (auto& future : running)
        results.push_back(co_await future);
    co_return results;
}

}  // namespace pyxol
