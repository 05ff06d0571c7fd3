/*
 * Reads the user rules and the provider routing from files into a PolicyInput, then compiles that
 * input and a document into a prepared connection. Reading is synchronous and reports failures as
 * returned code strings, while preparing is a coroutine that reports them by throwing. The
 * blocking entry point joins the two styles: it wraps the coroutine in one that catches every
 * exception preparePolicy throws, maps it to a code and hands back a plain outcome. The input is
 * consumed on the way, moved from the caller down to prepareConnection.
 */
#include "cli/policy_input.h"

#include <QTemporaryDir>

#include "app/base/download_failure.h"
#include "app/base/errors.h"
#include "app/base/happ_routing.h"
#include "app/base/strict_json.h"
#include "app/services/geodata_expansion_limit.h"
#include "app/services/header_geodata.h"
#include "app/services/policy_compile_failure.h"
#include "cli/cli_command.h"

namespace pyxol::cli {

std::optional<std::string> readPolicyInput(const std::string& rulesFile,
                                           const std::string& routingFile, PolicyInput& out,
                                           std::string* failedFile) {
    // Set ahead of each stage, so that any early return below leaves the name of the file being
    // read at that moment. It means something only when a code is returned, since success leaves
    // routingFile in it.
    if (failedFile)
        *failedFile = rulesFile;
    if (!rulesFile.empty()) {
        std::string text;
        if (!readInput(rulesFile, text))
            return "file_unreadable";
        try {
            // The limit of the rules page's JSON editor.
            out.userRules = decodeStrictJson(text, 1'000'000);
        } catch (const FormatError& error) {
            return error.what();
        }
        // The decoded value is already in `out` when its shape is checked, so after a failure
        // `out` may hold rejected rules and must not be used.
        if (!out.userRules.is_array())
            return "invalid_rules";
        for (const nlohmann::json& rule : out.userRules) {
            if (!rule.is_object())
                return "invalid_rules";
        }
    }
    if (failedFile)
        *failedFile = routingFile;
    if (!routingFile.empty()) {
        std::string text;
        if (!readInput(routingFile, text))
            return "file_unreadable";
        // The trimmed copy serves the link form, where a trailing newline in the file would
        // otherwise become part of the link. The JSON branch decodes the text as read, because
        // JSON allows whitespace around the value.
        const QString trimmed = QString::fromStdString(text).trimmed();
        std::optional<nlohmann::json> routing;
        if (trimmed.startsWith(QStringLiteral("happ://"))) {
            routing = HappRouting::parse(trimmed.toStdString());
        } else {
            try {
                nlohmann::json value = decodeStrictJson(text, HappRouting::maxProfileBytes * 2);
                // An object without a "profile" key is taken as the profile itself and wrapped as
                // switched on: {"a": 1} becomes {"enabled": true, "mode": "onadd", "profile":
                // {"a": 1}}. An object that has the key is kept as it is, so its own "enabled"
                // decides, and a missing one counts as off.
                if (value.is_object() && !value.contains("profile")) {
                    value = {{"enabled", true}, {"mode", "onadd"}, {"profile", std::move(value)}};
                }
                if (value.is_object())
                    routing = std::move(value);
            } catch (const FormatError&) {
            }
        }
        // Undecodable JSON and JSON that is not an object both end up here as an empty optional
        // and share one code.
        if (!routing)
            return "invalid_routing";
        // As in the application: provider routing applies only while it is switched on.
        if (routing->value("enabled", false) == true)
            out.routing = std::move(routing);
    }
    // Routing that is valid but switched off is a success too, with `out.routing` left untouched.
    return std::nullopt;
}

QCoro::Task<PreparedConnection> preparePolicy(std::string document, PolicyInput input,
                                              QString geodataDirectory) {
    std::optional<nlohmann::json> delivered;
    if (input.routing) {
        // Keeps the profile as it was delivered, because the one inside the routing is replaced by
        // its expanded form just below. prepareConnection receives both.
        delivered = input.routing->value("profile", nlohmann::json::object());
        QTemporaryDir temporary;
        HeaderGeodata geodata(geodataDirectory.isEmpty() ? temporary.path() : geodataDirectory);
        (*input.routing)["profile"] = co_await geodata.prepare(*delivered, {});
    }
    co_return co_await prepareConnection(std::move(document), std::move(input.userRules),
                                         std::move(input.routing), std::move(delivered));
}

namespace {

// Wraps preparePolicy so that its failures become data in the outcome instead of leaving the task
// as exceptions.
QCoro::Task<PolicyOutcome> catching(std::string document, PolicyInput input,
                                    QString geodataDirectory) {
    PolicyOutcome outcome;
    try {
        outcome.prepared = co_await preparePolicy(std::move(document), std::move(input),
                                                  std::move(geodataDirectory));
    } catch (const GeodataExpansionLimit& limit) {
        // Handled apart from the other failures because this one also fills failureDetail.
        outcome.failureCode = limit.what();
        outcome.failureDetail = limit.subject();
    } catch (...) {
        outcome.failureCode = failureCode(std::current_exception());
    }
    co_return outcome;
}

}  // namespace

PolicyOutcome preparePolicyNow(std::string document, PolicyInput input, QString geodataDirectory) {
    return QCoro::waitFor(
        catching(std::move(document), std::move(input), std::move(geodataDirectory)));
}

// Rethrows the stored exception so that the catch clauses can sort it by type. `failure` must hold
// an exception. The specific types have to stay ahead of std::exception, or their own codes would
// be lost to the general one.
std::string failureCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const PolicyCompileFailure& f) {
        return f.code();
    } catch (const DownloadFailure& f) {
        return f.code();
    } catch (const FormatError& e) {
        return e.what();
    } catch (const std::exception&) {
        return "operation_failed";
    }
}

}  // namespace pyxol::cli
