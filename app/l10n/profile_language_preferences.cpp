#include "app/l10n/profile_language_preferences.h"

#include "app/data/profile_repository.h"

namespace pyxol {

ProfileLanguagePreferences::ProfileLanguagePreferences(ProfileRepository& repository)
    : _repository(repository) {}

std::optional<QString> ProfileLanguagePreferences::languagePreference() const {
    const std::optional<ProfileRepository::Json> value = _repository.getSetting("language");
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

void ProfileLanguagePreferences::setLanguagePreference(const QString& value) {
    _repository.setSetting("language", value.toStdString());
}

QCoro::Task<bool> ProfileLanguagePreferences::writeLanguagePreference(QString value) {
    // Only the repository is used once the write is under way: this object may be replaced by
    // a new binding meanwhile.
    auto writing = _repository.setSettingAsync("language", value.toStdString());
    co_return co_await std::move(writing);
}

}  // namespace pyxol
