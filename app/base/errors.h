#pragma once

#include <stdexcept>
#include <string>

namespace pyxol {

// A broken invariant of storage or import, with a fixed English message
// ("Vault closed", "Stale repository version"). Never translated.
class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An argument that the operation cannot accept, with a fixed English message.
class ArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Data in the wrong shape ("Invalid vault ciphertext", "json_limit", "invalid_json").
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace pyxol
