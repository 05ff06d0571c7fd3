#pragma once

#include <QString>

#include <optional>
#include <string>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

namespace pyxol {

// What a connect hands to the runtime, and what it records about the rules it applied.
struct PreparedConnection {
    QString configJson;                    // the final core configuration
    nlohmann::json outline;                // AppliedPolicy::outline of the merged document
    std::optional<QString> routingDigest;  // digest of the routing profile as delivered
    std::optional<QString> geoDigest;      // digest of the profile after geodata expansion
};

// Merges the provider routing (when `routing` is given: the subscription's routing metadata with
// its "profile" already expanded by HeaderGeodata), compiles the user's rules in front and
// computes the digests. Runs on the calling thread; fails with PolicyCompileFailure, or with
// GeodataExpansionLimit when the expanded profile makes the configuration larger than the import
// parser accepts.
PreparedConnection prepareConnectionNow(std::string document, nlohmann::json userRules,
                                        std::optional<nlohmann::json> routing,
                                        std::optional<nlohmann::json> deliveredProfile);

// The same on a background worker (the document can be megabytes once geodata is expanded); the
// worker gets its own copies and shares nothing. Fails as prepareConnectionNow.
QCoro::Task<PreparedConnection> prepareConnection(std::string document, nlohmann::json userRules,
                                                  std::optional<nlohmann::json> routing,
                                                  std::optional<nlohmann::json> deliveredProfile);

}  // namespace pyxol
