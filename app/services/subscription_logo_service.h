#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace pyxol {

struct AddressPolicy;
class SubscriptionFetcher;
class SubscriptionMetadata;

// A logo accepted for drawing: the bytes as received and their type, "image/png" or
// "image/svg+xml".
struct SubscriptionLogo {
    QByteArray bytes;
    QString type;

    bool operator==(const SubscriptionLogo&) const = default;
};

// A plain PNG within the size and dimension limits (no animation), given as Base64: the decoded
// bytes, or none.
std::optional<QByteArray> validateProviderImage(const QString& base64);

// The bytes as a logo when they are 1 to 24,576 bytes of an accepted PNG or of an SVG made only
// of drawing elements (no scripts, event handlers, outside references, DOCTYPE or entities).
std::optional<SubscriptionLogo> decodeSubscriptionLogo(const QByteArray& bytes,
                                                       const QString& type);

// Loads the logos that providers name — inline pictures or HTTPS addresses — through a fetcher
// of its own with the logo limits (24,576 bytes, 10 seconds, public addresses only). Every
// picture from outside passes decodeSubscriptionLogo before anyone may draw it; nothing here
// ever fails, anything refused is simply none.
class SubscriptionLogoService {
public:
    // `policy` null: public addresses only (tests pass a loopback fixture's policy).
    explicit SubscriptionLogoService(std::shared_ptr<const AddressPolicy> policy = nullptr);
    ~SubscriptionLogoService();
    SubscriptionLogoService(const SubscriptionLogoService&) = delete;
    SubscriptionLogoService& operator=(const SubscriptionLogoService&) = delete;

    // The metadata's "logo" value.
    QCoro::Task<std::optional<SubscriptionLogo>> load(SubscriptionMetadata metadata);
    // One "logo" value: a data address, inline SVG, "base64:" picture or HTTPS address.
    QCoro::Task<std::optional<SubscriptionLogo>> loadValue(QString value);
    // A provider-service logo or cover address: downloaded and checked like a header logo.
    QCoro::Task<std::optional<SubscriptionLogo>> loadAddress(QString url);

    static constexpr int maxBytes = 24576;

private:
    std::unique_ptr<SubscriptionFetcher> _fetcher;
};

}  // namespace pyxol
