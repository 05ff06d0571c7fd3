#pragma once

#include <exception>
#include <string>

namespace pyxol {

// The one failure that gateway operations raise. Its code is always one that may be logged or
// shown: the gateway maps every code it receives through the safe list first.
class NativeFailure : public std::exception {
public:
    explicit NativeFailure(std::string errorCode)
        : _errorCode(std::move(errorCode)), _text("NativeFailure(" + _errorCode + ")") {}

    const std::string& errorCode() const { return _errorCode; }
    const char* what() const noexcept override { return _text.c_str(); }

private:
    std::string _errorCode;
    std::string _text;
};

}  // namespace pyxol
