#include "app/services/connection_preparation.h"

#include <QtConcurrent/QtConcurrentRun>

#include <exception>

#include <qcoro/qcorofuture.h>

#include "app/importing/happ_routing.h"
#include "app/services/applied_policy.h"
#include "app/services/policy_compiler.h"
#include "app/services/policy_json.h"

namespace pyxol {

PreparedConnection prepareConnectionNow(std::string document, nlohmann::json userRules,
                                        std::optional<nlohmann::json> routing,
                                        std::optional<nlohmann::json> deliveredProfile) {
    const std::string merged = routing ? HappRouting::apply(document, *routing) : document;
    PreparedConnection prepared;
    prepared.configJson = QString::fromStdString(PolicyCompiler::compile(merged, userRules));
    prepared.outline = AppliedPolicy::outline(merged, userRules);
    if (deliveredProfile) {
        prepared.routingDigest = AppliedPolicy::digest(nlohmann::json::array({*deliveredProfile}));
    }
    if (routing) {
        const nlohmann::json* profile = policy::find(*routing, "profile");
        prepared.geoDigest =
            AppliedPolicy::digest(nlohmann::json::array({profile ? *profile : nlohmann::json()}));
    }
    return prepared;
}

QCoro::Task<PreparedConnection> prepareConnection(std::string document, nlohmann::json userRules,
                                                  std::optional<nlohmann::json> routing,
                                                  std::optional<nlohmann::json> deliveredProfile) {
    struct Outcome {
        std::optional<PreparedConnection> prepared;
        std::exception_ptr failure;
    };
    // Exceptions must not leave a worker: carry the failure back and raise it here. The future is
    // a named local: g++ 12 mishandles a lambda temporary inside a co_await expression.
    QFuture<Outcome> running = QtConcurrent::run(
        [document = std::move(document), userRules = std::move(userRules),
         routing = std::move(routing), deliveredProfile = std::move(deliveredProfile)]() mutable {
            Outcome result;
            try {
                result.prepared =
                    prepareConnectionNow(std::move(document), std::move(userRules),
                                         std::move(routing), std::move(deliveredProfile));
            } catch (...) {
                result.failure = std::current_exception();
            }
            return result;
        });
    Outcome outcome = co_await std::move(running);
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    co_return std::move(*outcome.prepared);
}

}  // namespace pyxol
