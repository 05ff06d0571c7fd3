#pragma once

#include <string>

#include "app/base/errors.h"

namespace pyxol {

// The geodata expansion of a provider's routing profile is more than a configuration can hold:
// what() is the code "geodata_expansion_limit" like every geodata format error, and `subject`
// says what was too large ("DirectSites: 130000 entries, twice with the domestic DNS; ...") for
// the user and the logs.
class GeodataExpansionLimit : public FormatError {
public:
    explicit GeodataExpansionLimit(std::string subject)
        : FormatError("geodata_expansion_limit"), _subject(std::move(subject)) {}

    const std::string& subject() const { return _subject; }

private:
    std::string _subject;
};

}  // namespace pyxol
