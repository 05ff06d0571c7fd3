#pragma once

#include <QString>

namespace pyxol {

// Geodata files named by a subscription's routing, cached in the vault's "header-geodata"
// directory. Created the first time a connection is prepared.
class HeaderGeodata {
public:
    explicit HeaderGeodata(QString directory) : _directory(std::move(directory)) {}
    HeaderGeodata(const HeaderGeodata&) = delete;
    HeaderGeodata& operator=(const HeaderGeodata&) = delete;

    const QString& directory() const { return _directory; }

private:
    QString _directory;
};

}  // namespace pyxol
