#pragma once

// The user rules and provider routing that `prepare` and `connect` compile into a document,
// read from files the way the application keeps them.

#include <QString>

#include <exception>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/services/connection_preparation.h"

namespace pyxol::cli {

struct PolicyInput {
    nlohmann::json userRules = nlohmann::json::array();
    std::optional<nlohmann::json> routing;  // routing metadata with routing enabled
};

// RULES: a JSON array of rule objects. ROUTING: a "happ://routing/" link, routing metadata
// ({"enabled", "mode", "profile"}) or a bare profile object. Empty names are skipped. Returns
// the failure code, or nothing.
// `failedFile`, when given, receives the name of the file a failure concerns.
std::optional<std::string> readPolicyInput(const std::string& rulesFile,
                                           const std::string& routingFile, PolicyInput& out,
                                           std::string* failedFile = nullptr);

// Expands the profile's geodata (cached in `geodataDirectory`, or in a temporary directory when
// empty) and prepares the connection, as a connect in the application does.
QCoro::Task<PreparedConnection> preparePolicy(std::string document, PolicyInput input,
                                              QString geodataDirectory);

// preparePolicy run to its end on a local event loop: the prepared connection, or the failure's
// code. (QCoro's waitFor would never return if the task failed.)
struct PolicyOutcome {
    std::optional<PreparedConnection> prepared;
    std::string failureCode;
    std::string failureDetail;  // what was too large, for "geodata_expansion_limit"
};
PolicyOutcome preparePolicyNow(std::string document, PolicyInput input, QString geodataDirectory);

// The code to print for a failure of preparePolicy.
std::string failureCode(const std::exception_ptr& failure);

}  // namespace pyxol::cli
