#pragma once

#include "app/l10n/app_language_controller.h"

namespace pyxol {

class ProfileRepository;

// The "language" preference as the profile repository keeps it.
class ProfileLanguagePreferences : public LanguagePreferenceStore {
public:
    explicit ProfileLanguagePreferences(ProfileRepository& repository);

    std::optional<QString> languagePreference() const override;
    void setLanguagePreference(const QString& value) override;
    // On the vault's background publish.
    QCoro::Task<bool> writeLanguagePreference(QString value) override;

private:
    ProfileRepository& _repository;
};

}  // namespace pyxol
