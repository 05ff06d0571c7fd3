#pragma once

#include <exception>
#include <string>

namespace pyxol {

// Why the user's rules could not be put in front of a server's document:
// "invalid_provider_document", "invalid_rule_enabled", "invalid_user_action",
// "missing_proxy_outbound" or "invalid_overlay".
class PolicyCompileFailure : public std::exception {
public:
    explicit PolicyCompileFailure(std::string code)
        : _code(std::move(code)), _text("PolicyCompileFailure(" + _code + ")") {}

    const std::string& code() const { return _code; }
    const char* what() const noexcept override { return _text.c_str(); }

private:
    std::string _code;
    std::string _text;
};

}  // namespace pyxol
