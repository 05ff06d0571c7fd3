#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pyxol {

// Puts the user's own routing rules in front of a server's document. A user rule is a core
// routing rule with three keys of ours: "pyxolLabel" (the name the rules page shows),
// "pyxolAction" ("proxy", "direct" or "block", replacing the rule's own target) and "enabled".
// Stateless; safe on any thread.
class PolicyCompiler {
public:
    // The document with the enabled user rules compiled in front of its routing rules, encoded.
    // Fails with PolicyCompileFailure.
    static std::string compile(std::string_view document, const nlohmann::json& userRules);

    // The same on an accepted document, decoded: changes it in place (its own rules move behind
    // the user's) and returns the number of user rules put in front. The caller checks the
    // encoded result against the import parser's limits ("invalid_overlay"); everything else
    // fails here with PolicyCompileFailure.
    static std::size_t compileInto(nlohmann::json& document, const nlohmann::json& userRules);
};

}  // namespace pyxol
